// A JSON-RPC server written the usual way in Node.js: readline over standard
// input and the json-rpc-2.0 package, one JSON reply line per request. It
// answers "health.ping" with the same fields as the core.
import readline from "node:readline";
import { JSONRPCServer } from "json-rpc-2.0";

const server = new JSONRPCServer();
const startedAt = new Date().toISOString();
const started = performance.now();
server.addMethod("health.ping", () => ({
  status: "ready",
  startedAt,
  uptimeMs: Math.trunc(performance.now() - started),
  pid: process.pid,
}));

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", async (line) => {
  const response = await server.receiveJSON(line);
  if (response) process.stdout.write(JSON.stringify(response) + "\n");
});
