"""The units a build compiled, as the compiler got them, for the thread checks.

compile_commands.json says what each unit was compiled with, but not all of
it at first sight: a response file (@file) holds more arguments, a later flag
takes back an earlier one, and a unity unit only includes the sources it
compiles. This module reads the commands as the compiler does, so that the
checks judge what was compiled rather than how the CMake files spell it, and
scans the files of ours the units read for what no build record shows.
"""

import json
import os
import re
import shlex
import subprocess
from concurrent.futures import ThreadPoolExecutor

# The flags that decide what the preprocessor makes of a source.
PCH_STUB = "cmake_pch.hxx"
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
        joined = argument[:2] in ("-D", "-U", "-I", "-o") and argument[2:]
        found.append((argument[:2], argument[2:]) if joined else (argument, None))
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
        """The arguments without the source, the outputs and the dependency files. A precompiled header is
        read as the header it was made from, which the unit's flags also include (CMake's -Xclang -include):
        the compiled form holds no text to check and serves only the flags it was made with. A plain -include of
        a header with its compiled form beside it, which the driver would use, is passed on as the text alone."""
        kept, skip, arguments = [], False, self.arguments
        for index in range(len(arguments) - 1, 0, -1):
            if arguments[index - 1] == "-Xclang" and arguments[index] in ("-include-pch", "-emit-pch"):
                drop = 4 if arguments[index] == "-include-pch" else 2
                arguments = arguments[:index - 1] + arguments[index - 1 + drop:]
            elif arguments[index - 1] == "-include" and (index < 2 or arguments[index - 2] != "-Xclang") and any(
                    os.path.exists(os.path.join(self.directory, arguments[index] + kind)) for kind in (".pch", ".gch")):
                arguments = arguments[:index - 1] + ["-Xclang", "-include", "-Xclang"] + arguments[index:]
        for argument in arguments:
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

    def includes(self):
        """The files the unit reads, as the compiler lists them (-M), for a unit the build recorded none of."""
        done = subprocess.run([self.compiler, *self.sourceFlags(), "-M", "-MF", "-", self.file], cwd=self.directory,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{self.file}: the compiler could not list what it includes: {done.stderr[:400]}")
        names = shlex.split(done.stdout.replace("\\\n", " ").split(":", 1)[-1])
        return {os.path.normpath(os.path.join(self.directory, name)) for name in names}

    def preprocessorFlags(self, build):
        """The flags that decide what the preprocessor makes of the sources, the build folder written as <build>."""
        kept = []
        for flag, value in pairs(self.arguments):
            if not flag.startswith(PREPROCESSOR) or (value is None and flag in SEPARATE):
                continue
            # CMake's precompiled header stub only names headers the unit includes itself; a build
            # without precompiled headers (the g++ ones) reads the same text without it.
            if flag == "-include" and value is not None and os.path.basename(value) == PCH_STUB:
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


# What hides code from the analysis or from ThreadSanitizer, or tells whether the sanitizer runs, in a file of ours:
# a line marker or #line (which give a line of ours another file's name), a system_header pragma or a diagnostic one
# that silences the analysis or names what it silences through a macro (each also spelt %:), and, outside comments and
# literals, token pasting and _Pragma (the only ways a macro builds a name or a pragma no line spells), the no_sanitize
# and no_..._analysis spellings, the sanitizer's macros and features and ORVANE_NO_THREAD_SAFETY_ANALYSIS.
SPLICE = re.compile(r"\\\r?\n")
LEXEME = re.compile(r"//[^\n]*|/\*.*?\*/|(?:u8|[uUL])?R\"([^()\\\s]{0,16})\(.*?\)\1\"|(?:u8|[uUL])?\"(?:[^\"\\\n]|\\.)*\""
                    r"|(?<![\w.'])(?:u8|[uUL])?'(?:[^'\\\n]|\\.)*'", re.S)
DIRECTIVE = re.compile(r"^[ \t]*(?:#|%:)[ \t]*(?:line\b|\d).*|^[ \t]*(?:#|%:)[ \t]*pragma[ \t]+(?:clang|GCC)[ \t]+"
                       r"(?:system_header\b|diagnostic[ \t]+(?:ignored|warning)\b"
                       r"(?![ \t]*\"(?![^\"\n]*(?:thread-safety|everything))[^\"\n]*\"[ \t]*$)).*", re.M)
WORD = re.compile(r"(?:#|%:)(?:#|%:)|\b_Pragma\b|\b\w*(?:(?i:sanitiz|thread_safety_analysis|address_safety_analysis)"
                  r"|(?:(?<=_)|\b)(?:tsan|TSAN)(?=_|\b))\w*")

# The files of ours that may hold one, by the lines' code (comments and literals blanked), each with its reason.
ALLOWED = {
    "tests/orvane-core/CoreHeapTests.cpp": (
        "the sanitizers replace the heap whose arena bound the test checks; scripts/test-threads leaves the case out "
        "with that reason",
        {"#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)",
         "#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)"}),
    "tests/support/HeapBytes.hpp": (
        "the heap the tests measure is AddressSanitizer's in the test build, and only it can say what it holds",
        {"#if defined(__SANITIZE_ADDRESS__)", "#define ORVANE_TEST_ADDRESS_SANITIZER 1",
         "#if __has_feature(address_sanitizer)", "#if defined(ORVANE_TEST_ADDRESS_SANITIZER)",
         'extern std::size_t __sanitizer_get_current_allocated_bytes();',
         "return __sanitizer_get_current_allocated_bytes();"}),
    "tests/ThreadSanitizer/PlantedRaces.cpp": (
        "the planted program carries built-in options and a suppression that scripts/test-threads must override and "
        "notice",
        {'extern const char* __tsan_default_options() { return ; }',
         'extern const char* __tsan_default_suppressions() { return ; }'}),
}


def forms(text):
    """[(line, form, the line's code)] of what the file holds of those."""
    spliced = [match.start() for match in SPLICE.finditer(text)]
    joined = SPLICE.sub("", text)
    # A splice's offset in the joined text, to give each form the line it starts on.
    at, removed = [], 0
    for start in spliced:
        at.append(start - removed)
        removed += len(SPLICE.match(text, start).group(0))

    def line(offset):
        return joined.count("\n", 0, offset) + sum(1 for place in at if place <= offset) + 1

    code = LEXEME.sub(lambda match: re.sub(r"[^\n]", " ", match.group(0)), joined)
    found = [(match.start(), match.group(0).strip()) for match in DIRECTIVE.finditer(joined)]
    found += [(match.start(), match.group(0)) for match in WORD.finditer(code)]
    lines = code.split("\n")
    return [(line(offset), form, " ".join(lines[code.count("\n", 0, offset)].split())) for offset, form in sorted(found)]


def reads(units, deps):
    """{unit: the files it reads}: what the build recorded, or what the compiler lists for a unit it recorded
    nothing of (built after the check)."""
    unrecorded = [unit for unit in units if unit.object not in deps]
    def listing(unit):
        try:
            return unit.includes()
        except RuntimeError:
            return set()  # a unit that does not compile fails the build itself

    with ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        listed = dict(zip((unit.file for unit in unrecorded), pool.map(listing, unrecorded)))
    return {unit.file: set(deps[unit.object]) if unit.file not in listed else listed[unit.file] for unit in units}


def ourFiles(units, read, root):
    """The files of ours the units read, but for the system's (/usr) and CMake's precompiled-header stubs (a
    system_header pragma over includes read anyway), and every source below root but for the builds in it."""
    files = {path for unit in units for path in [unit.file, *unit.sources, *read[unit.file]]
             if not path.startswith("/usr/") and not path.endswith(".dir/" + PCH_STUB)}
    for place, dirs, names in os.walk(root):
        dirs[:] = [name for name in dirs if not name.startswith(".") and
                   not os.path.exists(os.path.join(place, name, "CMakeCache.txt"))]
        files.update(os.path.join(place, name) for name in names
                     if name.endswith((".cpp", ".hpp", ".h", ".cc", ".c", ".ipp", ".inc", ".in")))
    return files


def ninjaDeps(build):
    """Each object's dependencies as ninja recorded them in the build."""
    if not os.path.exists(os.path.join(build, "build.ninja")):
        return {}
    text = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True, check=True).stdout
    deps, current = {}, None
    for line in text.splitlines():
        if not line:
            continue
        if not line.startswith(" "):
            current = os.path.normpath(os.path.join(build, line.split(":", 1)[0]))
            deps[current] = []
        elif current is not None:
            deps[current].append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


def scanSources(root, files, allowed, used):
    """Each form of the files, but for those `allowed` ({path below root: (reason, texts of the lines)})."""
    problems, scanned = [], set()
    for path in sorted(files):
        try:
            with open(path, encoding="utf-8", errors="replace") as file:
                text = file.read()
        except OSError:
            continue
        shown = os.path.relpath(path, root) if path.startswith(root + os.sep) else path
        key = next((name for name in allowed if shown == name or path.endswith(os.sep + name)), None)
        scanned.add(key)
        for line, form, code in forms(text):
            if key and code in allowed[key][1]:
                used.add((key, code))
                continue
            problems.append(f"{shown}:{line}: {form}: a line marker, #line, a pasted name or pragma, a switch of the "
                            "analysis or the sanitizer, or a test whether the sanitizer runs: the checks then do not "
                            "see the code that runs")
    for path, (_, texts) in allowed.items():
        if path in scanned:
            problems += [f"{path}: `{text}` is allowed in scripts/compile_units.py but the file no longer holds it: "
                         "drop it" for text in sorted(texts) if (path, text) not in used]
    return problems


def definitionProblems(units):
    """Each target that defines one of those forms on its command line, where no file spells it."""
    found = {(unit.key() or unit.file, value) for unit in units
             for flag, value in pairs(unit.arguments) if flag == "-D" and value and WORD.search(value)}
    return [f"{target}: defined on its command line: {value}: a switch of the analysis or the sanitizer, or a test "
            "whether it runs, that no file of ours shows" for target, value in sorted(found)]
