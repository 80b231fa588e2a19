"""The units a build compiled, as the compiler got them, for the thread checks.

compile_commands.json says what each unit was compiled with, but not all of
it at first sight: a response file (@file) holds more arguments, a later flag
takes back an earlier one, and a unity unit only includes the sources it
compiles. This module reads the commands as the compiler does, and reads a
unit's preprocessed text by the file and line each piece came from, so that
the checks judge what was compiled rather than how the CMake files spell it.
"""

import json
import os
import re
import shlex
import subprocess

# A preprocessor line marker: # <line> "<file>" <flags>.
MARKER = re.compile(rb'^# (\d+) "((?:[^"\\]|\\.)*)"[^\n]*\n', re.M)
# The flags that decide what the preprocessor makes of a source.
PREPROCESSOR = ("-D", "-U", "-I", "-iquote", "-isystem", "-idirafter", "-include", "-imacros", "-std=", "-nostdinc")
# Those whose value may come as the next argument.
SEPARATE = ("-D", "-U", "-I", "-iquote", "-isystem", "-idirafter", "-include", "-imacros", "-o", "-MF", "-MT", "-MQ",
            "-x", "-Xclang", "-mllvm", "--param")


def expand(arguments, directory, depth=0):
    """The arguments with each @file replaced by what it holds, as the compiler reads them."""
    expanded = []
    for argument in arguments:
        path = os.path.join(directory, argument[1:]) if argument.startswith("@") and len(argument) > 1 else None
        if path is None or not os.path.isfile(path) or depth > 16:
            expanded.append(argument)
            continue
        with open(path, encoding="utf-8", errors="replace") as file:
            expanded.extend(expand(shlex.split(file.read()), directory, depth + 1))
    return expanded


def pairs(arguments):
    """Each flag with its value: ("-D", "NAME") for both -DNAME and -D NAME, (flag, None) for the rest."""
    found, index = [], 0
    while index < len(arguments):
        argument = arguments[index]
        if argument in SEPARATE and index + 1 < len(arguments):
            found.append((argument, arguments[index + 1]))
            index += 2
            continue
        for flag in ("-D", "-U", "-I", "-o"):
            if argument.startswith(flag) and len(argument) > len(flag):
                found.append((flag, argument[len(flag):]))
                break
        else:
            found.append((argument, None))
        index += 1
    return found


def sanitizers(arguments):
    """The sanitizers the compiler applies: -fsanitize= adds, -fno-sanitize= takes back, in order."""
    applied = set()
    for flag, _ in pairs(arguments):
        for prefix, add in (("-fsanitize=", True), ("-fno-sanitize=", False)):
            if flag.startswith(prefix):
                for name in flag[len(prefix):].split(","):
                    if add:
                        applied.add(name)
                    elif name == "all":
                        applied.clear()
                    else:
                        applied.discard(name)
    return applied


class Unit:
    """One entry of compile_commands.json: its flags as the compiler reads them, its object and target."""

    def __init__(self, entry, build):
        self.directory = entry["directory"]
        self.file = os.path.normpath(os.path.join(self.directory, entry["file"]))
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        self.compiler = arguments[0]
        self.arguments = expand(arguments[1:], self.directory)
        outputs = [value for flag, value in pairs(self.arguments) if flag == "-o"]
        self.object = os.path.normpath(os.path.join(self.directory, outputs[-1])) if outputs else None
        # CMake puts a target's objects in <folder>/CMakeFiles/<target>.dir/.
        relative = os.path.relpath(self.object or self.file, build)
        match = re.match(r"(?:(.*)/)?CMakeFiles/([^/]+)\.dir/", relative)
        self.folder, self.target = (match.group(1) or ".", match.group(2)) if match else (".", None)
        self.sources = unitSources(self.file)

    def name(self, build):
        return os.path.relpath(self.file, build) if self.file.startswith(build + os.sep) else self.file

    def key(self):
        """The unit's target as <folder>/<target>, its folder relative to the build's."""
        return f"{self.folder}/{self.target}" if self.target else None

    def describe(self, build):
        return f"{self.name(build)} ({self.key()})" if self.target else self.name(build)

    def sourceFlags(self):
        """The arguments without the source, the outputs and the dependency files."""
        kept, skip = [], False
        for argument in self.arguments:
            if skip:
                skip = False
                continue
            if argument in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if argument in ("-c", "-MD", "-MMD") or argument.startswith("-o"):
                continue
            if os.path.normpath(os.path.join(self.directory, argument)) == self.file:
                continue
            kept.append(argument)
        return kept

    def preprocess(self, without=()):
        """The unit's preprocessed text, with the flags in `without` left out."""
        flags = [flag for flag in self.sourceFlags() if flag not in without]
        done = subprocess.run([self.compiler, *flags, "-E", "-o", "-", self.file], cwd=self.directory,
                              capture_output=True)
        if done.returncode != 0:
            raise RuntimeError(f"{self.file}: the preprocessor failed: {done.stderr.decode(errors='replace')[:400]}")
        return done.stdout

    def preprocessorFlags(self, build):
        """The flags that decide what the preprocessor makes of the sources, the build folder written as <build>."""
        kept = []
        for flag, value in pairs(self.arguments):
            if not flag.startswith(PREPROCESSOR) or (value is None and flag in SEPARATE):
                continue
            text = flag if value is None else f"{flag} {value}"
            kept.append(text.replace(build, "<build>"))
        return kept


def sourceFolder(build):
    """The source folder the build was configured from."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as file:
        for line in file:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return os.path.normpath(line.split("=", 1)[1].strip())
    raise RuntimeError(f"{build}: not a configured build")


def load(build):
    """The units of the build's compile_commands.json."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as file:
        return [Unit(entry, build) for entry in json.load(file)]


def unitSources(path):
    """The sources a unit compiles: a unity batch's included files, or itself."""
    if "/Unity/unity_" not in path:
        return [os.path.normpath(path)]
    sources = []
    with open(path, encoding="utf-8") as file:
        for line in file:
            match = re.match(r'#include "(.*)"', line)
            if match:
                sources.append(os.path.normpath(match.group(1)))
    return sources


def markedFile(name, directory):
    name = name.decode("utf-8", errors="replace").replace('\\"', '"')
    return name if name.startswith("<") else os.path.normpath(os.path.join(directory, name))


def markedFiles(text, directory):
    """The files the preprocessed text came from."""
    return {markedFile(name, directory) for name in set(re.findall(rb'^# \d+ "((?:[^"\\]|\\.)*)"', text, re.M))}


def pieces(text, directory, keep):
    """(file, first line, bytes) of each stretch of preprocessed text that came from a file `keep` accepts."""
    found, position, current, line, kept = [], 0, None, 0, {}
    for marker in MARKER.finditer(text):
        if current is not None and marker.start() > position:
            found.append((current, line, text[position:marker.start()]))
        name = marker.group(2)
        if name not in kept:
            path = markedFile(name, directory)
            kept[name] = path if keep(path) else None
        current, line, position = kept[name], int(marker.group(1)), marker.end()
    if current is not None and position < len(text):
        found.append((current, line, text[position:]))
    return found


def lines(text, directory, keep):
    """{(file, line): text} of the preprocessed lines that came from a file `keep` accepts."""
    found = {}
    for path, first, piece in pieces(text, directory, keep):
        for offset, line in enumerate(piece.split(b"\n")):
            if line.strip():
                key = (path, first + offset)
                found[key] = found[key] + b" " + line if key in found else line
    return found
