/* The pipe floor: answers every input line with one fixed reply, through
   stdio's buffers, doing no other work. */
#include <stdio.h>

int main(void) {
    static char line[1 << 16];
    static const char reply[] = "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"status\":\"ready\"}}\n";
    static char out[1 << 16];
    setvbuf(stdout, out, _IOFBF, sizeof out);
    while (fgets(line, sizeof line, stdin) != NULL) {
        fputs(reply, stdout);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
