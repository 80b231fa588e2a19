"""Which units' lines of ours can hold a word once preprocessed, from the macros of the files they include.

Preprocessing a unit costs a quarter of a second, nearly all of it in the
system's headers, and a word can reach a line of ours in three ways only: the
line spells it (after its backslash-newlines are joined), a macro the line
names expands to it, or `_Pragma` on the line makes it. A macro can expand to
it when its body spells it, holds an `_Pragma` whose operand is not a plain
string, names a macro that can, or pastes (`##`) a piece that can begin the
word or the name of such a macro: a pasted parameter stands for every
identifier any invocation passes it, through the callers' own parameters, and
a macro that is named without its arguments somewhere may be passed anything.
Every definition of a name counts, whatever `#if` or `#undef` says, so the
answer errs only towards preprocessing a unit that holds nothing.
"""

import re

# Strings and comments, a raw string whole, once the lines are spliced.
CODE = re.compile(r'R"([^()\\\s]{0,16})\([\s\S]*?\)\1"|"[^"\\\n]*(?:\\.[^"\\\n]*)*"'
                  r"|'[^'\\\n]*(?:\\.[^'\\\n]*)*'|//[^\n]*|/\*[\s\S]*?\*/")
STRING = re.compile(r'"[^"\\\n]*(?:\\.[^"\\\n]*)*"|\'[^\'\\\n]*(?:\\.[^\'\\\n]*)*\'')
DIRECTIVE = re.compile(r"\s*(?:#|%:)\s*(\w*)")
DEFINE = re.compile(r"\s*(?:#|%:)\s*define\s+(\w+)(?:\(([^)]*)\))?(.*)", re.S)
TOKEN = re.compile(r"[A-Za-z_]\w*|##|%:%:|#|%:|[(),]|[^\sA-Za-z_(),#%]+|%")
IDENT = re.compile(r"[A-Za-z_]\w*")
PASTE = ("##", "%:%:")
PLAIN_PRAGMA = re.compile(r'_Pragma\s*\(\s*"(?:[^"\\\n]|\\.)*"\s*\)')


def scan(text, ours):
    """A file's [(name, parameters or None, body)], and the text of its lines that reach the preprocessed
    output when the file is ours (a `#line` directive makes the lines after it anyone's, so such a file
    counts as ours). Of a file that is not, only the directives are read, unless a comment runs on past
    one of them."""
    text = text.replace("\\\n", "")
    ours = ours or bool(re.search(r"^\s*(?:#|%:)\s*(?:line\b|\d)", text, re.M))
    keep = lambda match: " " if match.group(0)[0] == "/" else match.group(0)  # noqa: E731
    if ours or re.search(r'^\s*(?:#|%:)[^\n]*(?:/\*(?![^\n]*\*/)|R")', text, re.M):
        lines = CODE.sub(keep, text).split("\n")
    else:
        lines = [CODE.sub(keep, line) for line in re.findall(r"^\s*(?:#|%:)\s*define\b[^\n]*", text, re.M)]
    defines, kept = [], []
    for line in lines:
        directive = DIRECTIVE.match(line)
        if not directive:
            kept.append(line)
            continue
        define = DEFINE.match(line)
        if define:
            names = None if define.group(2) is None else [name.strip() for name in define.group(2).split(",")]
            defines.append((define.group(1), names, define.group(3)))
        kept.append(line if directive.group(1) == "pragma" else "")
    return defines, "\n".join(kept) if ours else ""


def calls(tokens, macros):
    """(name, [the identifiers of each argument]) of each invocation in the tokens, and the macros they
    name otherwise (whose arguments, if any, come from elsewhere)."""
    found, bare = [], set()
    for at, token in enumerate(tokens):
        if token not in macros:
            continue
        if (at and tokens[at - 1] in PASTE + ("#", "%:")) or (at + 1 < len(tokens) and tokens[at + 1] in PASTE):
            continue  # an operand, which is never expanded
        if at + 1 == len(tokens) or tokens[at + 1] != "(":
            bare.add(token)
            continue
        args, current, depth = [], set(), 0
        for end in range(at + 1, len(tokens)):
            piece = tokens[end]
            depth += (piece == "(") - (piece == ")")
            if depth == 0:
                found.append((token, args + [current]))
                break
            if piece == "," and depth == 1:
                args.append(current)
                current = set()
            elif IDENT.fullmatch(piece):
                current.add(piece)
        else:
            bare.add(token)  # its arguments run on past the text
    return found, bare


class Macro:
    """One definition: its tokens, its parameters by position, its `##` chains and the macros it names."""

    def __init__(self, name, names, body):
        self.name, self.body = name, body
        self.tokens = TOKEN.findall(STRING.sub('""', body))
        self.params = {}
        for index, param in enumerate(names or []):
            self.params[param[:-3].strip() or "__VA_ARGS__" if param.endswith("...") else param] = index
            if param.endswith("..."):
                self.params["__VA_ARGS__"] = index
        self.chains, chain = [], []
        for at, token in enumerate(self.tokens):
            if token in PASTE:
                continue
            if at and self.tokens[at - 1] in PASTE:
                chain.append(token)
                continue
            if len(chain) > 1:
                self.chains.append(chain)
            chain = [token]
        if len(chain) > 1:
            self.chains.append(chain)
        operands = {token for chain in self.chains for token in chain}
        self.named = {token for token in self.tokens if IDENT.fullmatch(token)} - set(self.params) - operands


def dangerous(files, defines, words, needle):
    """The macros whose expansion can hold a word: `words` are identifiers refused with any ending, `needle`
    finds any refused text; `files` holds scan()'s result for every file of the units, `defines` the
    command lines' definitions."""
    words = tuple(word.lstrip("_") for word in words)
    definitions = [Macro(*define) for define in defines]
    definitions += [Macro(*define) for found, _ in files.values() for define in found]
    macros = {macro.name for macro in definitions}
    # Where each macro is invoked, by whom; those an object-like body ends with take what follows its
    # name. What follows a function-like macro's invocation is not followed, so what its body ends with,
    # like a macro named anywhere else without its arguments, may be given anything.
    sites, tails, anything = {}, {}, set()
    for macro in definitions:
        found, bare = calls(macro.tokens, macros)
        for name, args in found:
            sites.setdefault(name, []).append((macro, args))
        for name in bare - set(macro.params):
            if macro.tokens[-1] == name and not macro.params:
                tails.setdefault(name, set()).add(macro.name)
            else:
                anything.add(name)
    for _, text in files.values():
        if text:
            found, bare = calls(TOKEN.findall(STRING.sub('""', text)), macros)
            anything |= bare
            for name, args in found:
                sites.setdefault(name, []).append((None, args))
    # The identifiers each macro's expansion can hold or begin a pasted one with, its arguments aside.
    holds = {}
    for macro in definitions:
        holds.setdefault(macro.name, set()).update(token for token in macro.tokens
                                                   if IDENT.fullmatch(token) and token not in macro.params)
    grown = True
    while grown:
        grown = False
        for name, held in holds.items():
            more = set().union(*(holds[token] for token in held & macros)) - held
            held |= more
            grown = grown or bool(more)
    # The identifiers each parameter slot can be given; None for anything.
    slots = {}
    for macro in definitions:
        slots[macro.name] = max(slots.get(macro.name, 1), len(set(macro.params.values())))
    given = {name: [set() for _ in range(count)] for name, count in slots.items()}
    for name in anything:
        given[name] = [None] * slots[name]

    def give(name, slot, value):
        held = given[name][slot]
        if held is None or (value is not None and value <= held):
            return False
        given[name][slot] = None if value is None else held | value
        return True

    grown = True
    while grown:
        grown = False
        for name, found in sites.items():
            for caller, args in found:
                for index, identifiers in enumerate(args):
                    value = set()
                    for token in identifiers:
                        if caller is not None and token in caller.params:
                            passed = given[caller.name][caller.params[token]]
                            if passed is None:
                                value = None
                                break
                            value |= passed
                        else:
                            value |= {token} | holds.get(token, set())
                    grown |= give(name, min(index, slots[name] - 1), value)
        for name, callers in tails.items():
            for caller in callers:
                for slot in range(slots[name]):
                    grown |= give(name, slot, given[caller][0])
    found = {macro.name for macro in definitions if needle.search(macro.body) or
             not all(PLAIN_PRAGMA.match(macro.body, at.start()) for at in re.finditer("_Pragma", macro.body))}
    # What a chain's pieces can make together: whatever can still become part of a word or of a dangerous
    # name, which the pastes its expansion is passed to may take as a piece.
    pasted, parts, targets = {}, set(), set()
    ends = tuple(word[start:] for word in words for start in range(1, len(word)))
    grown = True
    while grown:
        size = sum(map(len, pasted.values()))
        names = {name.lstrip("_") for name in found}
        for target in {*words, *names} - targets:
            parts.update(target[start:end] for start in range(len(target)) for end in range(start + 1, len(target) + 1))
        targets |= {*words, *names}

        def kept(part):
            """What of a piece can still count: itself within a target, or, as it may begin a token, without
            its leading underscores; or the end of a word it begins with, as what follows a word counts not."""
            if part in parts:
                return {part}
            bare = part.lstrip("_")
            found = {bare} if bare in parts or not bare else set()
            return found | {end for end in ends if part.startswith(end)} if part.startswith(ends) else found

        grown = False
        for macro in definitions:
            if macro.name not in found and (macro.named & found or pastes(macro, given, pasted, names, words, kept)):
                found.add(macro.name)
                grown = True
        grown = grown or sum(map(len, pasted.values())) != size
    return found


def pastes(macro, given, pasted, names, words, kept):
    """Whether a `##` chain of the macro can begin an identifier with a word or make a dangerous macro's
    name; what else it can make that is `kept` goes to pasted[macro.name]. An argument may be empty."""
    for chain in macro.chains:
        partials = {""}
        for operand in chain:
            if operand in macro.params:
                pieces = given[macro.name][macro.params[operand]]
                if pieces is None:
                    return True
                pieces = pieces | {""} | set().union(*(pasted.get(piece, ()) for piece in pieces))
            else:
                pieces = {operand}
            partials = {partial + piece for partial in partials for piece in pieces}
            if any(part.lstrip("_").startswith(words) for part in partials):
                return True
            partials = set().union(*map(kept, partials))
        if any(part.lstrip("_") in names for part in partials):
            return True
        pasted.setdefault(macro.name, set()).update(partials - {""})
    return False


def commandLine(value):
    """The definition of a -D flag's value: NAME, NAME=BODY or NAME(PARAMETERS)=BODY."""
    head, equals, body = value.partition("=")
    define = DEFINE.match(f"#define {head} ")
    names = None if define.group(2) is None else [name.strip() for name in define.group(2).split(",")]
    return define.group(1), names, body if equals else "1"


def holds(text, found, needle):
    """Whether the lines of a file of ours can hold a word: they spell it, name a dangerous macro, use
    `_Pragma` or a diagnostic pragma."""
    return bool(text) and bool(needle.search(text) or "_Pragma" in text or
                               re.search(r"pragma[^\n]*diagnostic", text) or
                               set(IDENT.findall(STRING.sub('""', text))) & found)
