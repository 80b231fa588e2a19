#!/usr/bin/env python3
"""Generates the wire records from the definition files in Records/.

For every definition file <Name>.json it writes Generated/<Name>.hpp and
Generated/<Name>.cpp; for all of them together the schema document (the
"$defs" of core.schema), the examples of every definition (for the
agreement test) and a table of the generated decoders (for that test).

Files whose text did not change are left untouched so that a change to one
definition file recompiles only its own records.
"""

import argparse
import json
import keyword
import os
import re
import sys

SCALARS = {
    "text": "std::string",
    "boolean": "bool",
    "integer": "std::int64_t",
    "number": "double",
    "bytes": "std::vector<std::uint8_t>",
    "date-time": "ISODateTime",
    "json": "JSONValue",
}

CPP_KEYWORDS = set(
    """alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t
    class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
    decltype default delete do double dynamic_cast else enum explicit export extern false float for friend goto
    if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected
    public register reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
    switch template this thread_local throw true try typedef typeid typename union unsigned using virtual void
    volatile wchar_t while xor xor_eq decode encoded ordered NULL EOF errno assert""".split()
)

INT64_MIN = -9223372036854775808
INT64_LIMIT = 9223372036854775808


class DefinitionError(Exception):
    pass


# --- type expressions -------------------------------------------------------
# type     := base "?"?           ("?": null is a value of the field)
# base     := "[" type "]"        list
#           | "[text: " type "]"  map from text to the type
#           | scalar | TypeName
# A field may wrap its type once as WirePresence<type>: the key may be left out.


class TypeExpr:
    def __init__(self, kind, name=None, inner=None, nullable=False):
        self.kind = kind  # "scalar", "named", "list", "map"
        self.name = name
        self.inner = inner
        self.nullable = nullable

    def key(self):
        if self.kind == "scalar" or self.kind == "named":
            base = self.name
        elif self.kind == "list":
            base = "[" + self.inner.key() + "]"
        else:
            base = "[text: " + self.inner.key() + "]"
        return base + ("?" if self.nullable else "")

    def non_null(self):
        return TypeExpr(self.kind, self.name, self.inner, False)


def parse_type(text, where):
    text = text.strip()
    nullable = False
    if text.endswith("?"):
        nullable = True
        text = text[:-1].strip()
    if text.startswith("[") and text.endswith("]"):
        body = text[1:-1].strip()
        if body.startswith("text:"):
            return TypeExpr("map", inner=parse_type(body[5:], where), nullable=nullable)
        return TypeExpr("list", inner=parse_type(body, where), nullable=nullable)
    if text in SCALARS:
        return TypeExpr("scalar", name=text, nullable=nullable)
    if re.fullmatch(r"[A-Z][A-Za-z0-9]*", text):
        return TypeExpr("named", name=text, nullable=nullable)
    raise DefinitionError(f"{where}: unknown type {text!r}")


PRESENCES = {"required", "nullable", "may-be-absent", "may-be-absent-or-null"}


def parse_field_type(text, where):
    m = re.fullmatch(r"\s*WirePresence\s*<(.*)>\s*", text)
    if m:
        t = parse_type(m.group(1), where)
        return t, ("may-be-absent-or-null" if t.nullable else "may-be-absent")
    t = parse_type(text, where)
    return t, ("nullable" if t.nullable else "required")


def lower_camel(text):
    parts = [p for p in re.split(r"[^A-Za-z0-9]+", text) if p]
    if not parts:
        return "empty"
    out = parts[0][0].lower() + parts[0][1:]
    for p in parts[1:]:
        out += p[0].upper() + p[1:]
    if out[0].isdigit():
        out = "v" + out
    return out


def identifier(name):
    return name + "_" if name in CPP_KEYWORDS else name


def lower_first(name):
    return name[0].lower() + name[1:]


# --- loading ----------------------------------------------------------------


class Field:
    def __init__(self, key, spec, where):
        self.key = key
        if isinstance(spec, str):
            spec = {"type": spec}
        if not isinstance(spec, dict) or "type" not in spec:
            raise DefinitionError(f"{where}: a field is a type text or an object with \"type\"")
        unknown = set(spec) - {"type", "name", "schema", "description"}
        if unknown:
            raise DefinitionError(f"{where}: unknown field keys {sorted(unknown)}")
        self.type, self.presence = parse_field_type(spec["type"], where)
        self.name = spec.get("name") or identifier(key)
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", self.name):
            raise DefinitionError(f"{where}: key {key!r} needs a C++ \"name\"")
        self.schema = spec.get("schema", {})
        self.description = spec.get("description")
        self.indirect = False


class TypeDef:
    KINDS = ("fields", "union", "values", "constant")

    def __init__(self, name, spec, source):
        self.name = name
        self.source = source
        where = f"{source}: {name}"
        if not re.fullmatch(r"[A-Z][A-Za-z0-9]*", name):
            raise DefinitionError(f"{where}: type names are UpperCamelCase")
        kinds = [k for k in self.KINDS if k in spec]
        if len(kinds) != 1:
            raise DefinitionError(f"{where}: give exactly one of {', '.join(self.KINDS)}")
        self.kind = {"fields": "record", "union": "union", "values": "set", "constant": "constant"}[kinds[0]]
        allowed = {kinds[0], "description", "definition", "schema", "examples", "cases"}
        unknown = set(spec) - allowed
        if unknown:
            raise DefinitionError(f"{where}: unknown keys {sorted(unknown)}")
        self.description = spec.get("description")
        self.schema_extra = spec.get("schema", {})
        self.examples = spec.get("examples", {})
        for k in self.examples:
            if k not in ("accepted", "refused", "schemaRefused"):
                raise DefinitionError(f"{where}: examples are \"accepted\", \"refused\" and \"schemaRefused\"")
        self.definition = spec.get("definition", name)
        self.fields = []
        self.alternatives = []
        self.values = []
        self.cases = []
        if self.kind == "record":
            if not isinstance(spec["fields"], dict):
                raise DefinitionError(f"{where}: \"fields\" is an object of key: type")
            for key, fspec in spec["fields"].items():
                self.fields.append(Field(key, fspec, f"{where}.{key}"))
            names = [f.name for f in self.fields]
            if len(set(names)) != len(names):
                raise DefinitionError(f"{where}: two fields share a C++ name")
        elif self.kind == "union":
            if not isinstance(spec["union"], list) or not spec["union"]:
                raise DefinitionError(f"{where}: \"union\" is a list of alternative types")
            self.alternatives = [parse_type(t, f"{where} alternative {i}") for i, t in enumerate(spec["union"])]
        else:
            values = spec["values"] if self.kind == "set" else [spec["constant"]]
            if not isinstance(values, list) or not values:
                raise DefinitionError(f"{where}: \"values\" is a non-empty list")
            kinds = {type(v) for v in values}
            if kinds == {str}:
                self.raw = "text"
            elif kinds == {int}:
                self.raw = "integer"
            else:
                raise DefinitionError(f"{where}: values are all texts or all integers")
            if len(set(values)) != len(values):
                raise DefinitionError(f"{where}: repeated value")
            self.values = values
            cases = spec.get("cases")
            if cases is None:
                if self.raw == "text":
                    cases = [identifier(lower_camel(v)) for v in values]
                else:
                    cases = [f"value{i}" for i in range(len(values))]
            if len(cases) != len(values) or len(set(cases)) != len(cases):
                raise DefinitionError(f"{where}: \"cases\" must name every value once")
            self.cases = cases
        if "cases" in spec and self.kind not in ("set", "constant"):
            raise DefinitionError(f"{where}: only value sets have cases")


def load(paths):
    types = {}
    files = []
    for path in paths:
        stem = os.path.splitext(os.path.basename(path))[0]
        if not re.fullmatch(r"[A-Z][A-Za-z0-9]*", stem):
            raise DefinitionError(f"{path}: definition file names are UpperCamelCase")
        with open(path, encoding="utf-8") as f:
            try:
                doc = json.load(f)
            except json.JSONDecodeError as e:
                raise DefinitionError(f"{path}: {e}")
        if not isinstance(doc, dict) or not isinstance(doc.get("types"), dict):
            raise DefinitionError(f"{path}: expected an object with \"types\"")
        unknown = set(doc) - {"types", "description"}
        if unknown:
            raise DefinitionError(f"{path}: unknown keys {sorted(unknown)}")
        names = []
        for name, spec in doc["types"].items():
            if name in types:
                raise DefinitionError(f"{path}: {name} is already defined in {types[name].source}")
            if not isinstance(spec, dict):
                raise DefinitionError(f"{path}: {name} must be an object")
            types[name] = TypeDef(name, spec, os.path.basename(path))
            types[name].file = stem
            names.append(name)
        files.append((stem, names))
    definitions = {}
    for t in types.values():
        if t.kind in ("record", "union"):
            if t.definition in definitions:
                raise DefinitionError(f"{t.name}: definition {t.definition} is also given by {definitions[t.definition]}")
            definitions[t.definition] = t.name
    # Every named type must exist.
    def check(expr, where):
        if expr.kind == "named" and expr.name not in types:
            raise DefinitionError(f"{where}: unknown type {expr.name}")
        if expr.inner is not None:
            check(expr.inner, where)

    for t in types.values():
        for f in t.fields:
            check(f.type, f"{t.name}.{f.key}")
        for i, a in enumerate(t.alternatives):
            check(a, f"{t.name} alternative {i}")
    return types, files


# --- dependencies -----------------------------------------------------------


def value_deps(expr):
    """Named types that a C++ member of this type holds by value."""
    if expr.kind == "named":
        return [expr.name]
    if expr.kind == "map":
        return value_deps(expr.inner)
    return []  # scalars; lists hold their elements on the heap


def all_deps(expr):
    if expr.kind == "named":
        return [expr.name]
    if expr.inner is not None:
        return all_deps(expr.inner)
    return []


def order_types(types, names):
    """Orders records and unions so that by-value members come first; a member
    that closes a cycle is held through WireIndirect."""
    ordered = []
    state = {}

    def visit(name):
        st = state.get(name)
        if st == "done":
            return
        state[name] = "active"
        t = types[name]
        exprs = [f.type for f in t.fields] + t.alternatives
        for idx, e in enumerate(exprs):
            for dep in value_deps(e):
                dt = types[dep]
                if dt.file != t.file or dt.kind in ("set", "constant"):
                    continue
                if state.get(dep) == "active":
                    if t.kind == "union" or e.kind != "named" or e.nullable:
                        raise DefinitionError(f"{name}: {dep} refers back to it by value; put the reference in a list")
                    t.fields[idx].indirect = True
                    continue
                visit(dep)
        state[name] = "done"
        ordered.append(name)

    # Unions first: only record fields can be made indirect.
    for n in sorted(names, key=lambda n: types[n].kind != "union"):
        if types[n].kind in ("record", "union"):
            visit(n)
    return ordered


# --- C++ emission -----------------------------------------------------------


def cpp_type(types, expr, indirect=False):
    if expr.kind == "scalar":
        base = SCALARS[expr.name]
    elif expr.kind == "named":
        base = f"WireIndirect<{expr.name}>" if indirect else expr.name
    elif expr.kind == "list":
        base = f"std::vector<{cpp_type(types, expr.inner)}>"
    else:
        base = f"std::map<std::string, {cpp_type(types, expr.inner)}>"
    if expr.nullable:
        return f"std::optional<{base}>"
    return base


def field_cpp_type(types, field):
    t = cpp_type(types, field.type, field.indirect)
    if field.presence.startswith("may-be-absent"):
        return f"WirePresence<{t}>"
    return t


def mangle(expr):
    marks = {"[": "L", "]": "E", "?": "Q", ":": "M", " ": "", "-": "_"}
    return "".join(marks.get(c, c) for c in expr.key())


class FileEmitter:
    def __init__(self, types, stem):
        self.types = types
        self.stem = stem
        self.helpers = {}  # name -> code
        self.helper_order = []

    def local(self, name):
        """The name of a file-local helper; the file's own name keeps helpers of
        different files apart when several sources are compiled as one."""
        return f"{name}_{self.stem}"

    def helper(self, name, code):
        if name not in self.helpers:
            self.helpers[name] = code
            self.helper_order.append(name)
        return name

    # Decoding: an expression of the decoded value.
    def decode(self, expr, v, p):
        if expr.nullable:
            name = self.local("decodeOptional_" + mangle(expr.non_null()))
            ct = cpp_type(self.types, expr)
            inner = self.decode(expr.non_null(), "value", "path")
            # A nullable json value is taken as it is: its path goes unused.
            self.helper(name, f"{ct} {name}(const JSONValue& value, [[maybe_unused]] const WirePath& path) {{\n"
                              f"    if (value.isNull()) return std::nullopt;\n"
                              f"    return {inner};\n}}\n")
            return f"{name}({v}, {p})"
        if expr.kind == "scalar":
            if expr.name == "json":
                return v
            fn = {"text": "wireDecodeText", "boolean": "wireDecodeBoolean", "integer": "wireDecodeInteger",
                  "number": "wireDecodeNumber", "bytes": "wireDecodeBytes", "date-time": "wireDecodeDateTime"}[expr.name]
            return f"{fn}({v}, {p})"
        if expr.kind == "named":
            t = self.types[expr.name]
            if t.kind in ("record", "union"):
                return f"{expr.name}::decode({v}, {p})"
            return f"decode{expr.name}({v}, {p})"
        ct = cpp_type(self.types, expr)
        if expr.kind == "list":
            name = self.local("decodeList_" + mangle(expr))
            inner = self.decode(expr.inner, "array[i]", "elementPath")
            self.helper(name, f"{ct} {name}(const JSONValue& value, const WirePath& path) {{\n"
                              f"    const JSONValue::Array& array = wireDecodeArray(value, path);\n"
                              f"    {ct} out;\n"
                              f"    out.reserve(array.size());\n"
                              f"    for (std::size_t i = 0; i < array.size(); ++i) {{\n"
                              f"        WirePath elementPath(path, i);\n"
                              f"        out.push_back({inner});\n"
                              f"    }}\n"
                              f"    return out;\n}}\n")
            return f"{name}({v}, {p})"
        name = self.local("decodeMap_" + mangle(expr))
        inner = self.decode(expr.inner, "member", "memberPath")
        self.helper(name, f"{ct} {name}(const JSONValue& value, const WirePath& path) {{\n"
                          f"    {ct} out;\n"
                          f"    for (const auto& [key, member] : wireDecodeObject(value, path)) {{\n"
                          f"        WirePath memberPath(path, key);\n"
                          f"        out.emplace_hint(out.end(), key, {inner});\n"
                          f"    }}\n"
                          f"    return out;\n}}\n")
        return f"{name}({v}, {p})"

    # Admission: an expression that is true exactly when decoding the value
    # would succeed. It never throws or allocates, so a union tries its
    # alternatives with it and decodes only the one that is admitted.
    def admits(self, expr, v):
        if expr.nullable:
            name = self.local("admitsOptional_" + mangle(expr.non_null()))
            inner = self.admits(expr.non_null(), "value")
            self.helper(name, f"bool {name}(const JSONValue& value) noexcept {{\n"
                              f"    return value.isNull() || {inner};\n}}\n")
            return f"{name}({v})"
        if expr.kind == "scalar":
            if expr.name == "json":
                return "true"
            fn = {"text": "wireAdmitsText", "boolean": "wireAdmitsBoolean", "integer": "wireAdmitsInteger",
                  "number": "wireAdmitsNumber", "bytes": "wireAdmitsBytes", "date-time": "wireAdmitsDateTime"}[expr.name]
            return f"{fn}({v})"
        if expr.kind == "named":
            t = self.types[expr.name]
            if t.kind in ("record", "union"):
                return f"{expr.name}::admits({v})"
            return f"admits{expr.name}({v})"
        if expr.kind == "list":
            name = self.local("admitsList_" + mangle(expr))
            inner = self.admits(expr.inner, "element")
            self.helper(name, f"bool {name}(const JSONValue& value) noexcept {{\n"
                              f"    const JSONValue::Array* array = value.array();\n"
                              f"    if (array == nullptr) return false;\n"
                              f"    for (const JSONValue& element : *array) {{\n"
                              f"        if (!({inner})) return false;\n"
                              f"    }}\n"
                              f"    return true;\n}}\n")
            return f"{name}({v})"
        name = self.local("admitsMap_" + mangle(expr))
        inner = self.admits(expr.inner, "member")
        self.helper(name, f"bool {name}(const JSONValue& value) noexcept {{\n"
                          f"    const JSONValue::Object* object = value.object();\n"
                          f"    if (object == nullptr) return false;\n"
                          f"    for (const auto& [key, member] : *object) {{\n"
                          f"        if (!({inner})) return false;\n"
                          f"    }}\n"
                          f"    return true;\n}}\n")
        return f"{name}({v})"

    # Encoding: an expression of a JSONValue (ordered: of a JSValue). The wire
    # value is made from a record about to be dropped, so its texts, lists and
    # members are moved, not copied; the ordered value copies.
    def encode(self, expr, x, ordered, indirect=False):
        target = "JSValue" if ordered else "JSONValue"
        take = (lambda e: e) if ordered else (lambda e: f"std::move({e})")
        if expr.nullable:
            name = self.local(("ordered" if ordered else "encode") + "Optional_" + mangle(expr.non_null()))
            ct = cpp_type(self.types, expr)
            param = f"const {ct}&" if ordered else f"{ct}&&"
            inner = self.encode(expr.non_null(), "(*value)", ordered)
            self.helper(name, f"{target} {name}({param} value) {{\n"
                              f"    if (!value) return {target}(nullptr);\n"
                              f"    return {inner};\n}}\n")
            return f"{name}({take(x)})"
        if expr.kind == "scalar":
            n = expr.name
            if n == "text":
                return f"{target}({take(x)})"
            if n == "boolean":
                return f"{target}({x})"
            if n == "integer":
                return f"{target}(static_cast<double>({x}))"
            if n == "number":
                return f"{target}(wireCheckedNumber({x}))"
            if n == "bytes":
                return f"{target}(wireBase64Encoded({x}))"
            if n == "date-time":
                return f"{target}({take(x)}.rawValue())"
            return f"wireOrdered({x})" if ordered else take(x)
        if expr.kind == "named":
            t = self.types[expr.name]
            if t.kind in ("record", "union"):
                if indirect:
                    return f"{x}->{'ordered' if ordered else 'encoded'}()"
                return f"{take(x)}.{'ordered' if ordered else 'encoded'}()"
            if t.raw == "integer":
                return f"{target}(static_cast<double>(rawValue({x})))"
            return f"{target}(rawValue({x}))"
        ct = cpp_type(self.types, expr)
        prefix = "ordered" if ordered else "encode"
        param = f"const {ct}&" if ordered else f"{ct}&&"
        each = "const auto&" if ordered else "auto&"
        if expr.kind == "list":
            name = self.local(f"{prefix}List_" + mangle(expr))
            inner = self.encode(expr.inner, "element", ordered)
            arr = "JSValue::Array" if ordered else "JSONValue::Array"
            self.helper(name, f"{target} {name}({param} value) {{\n"
                              f"    {arr} out;\n"
                              f"    out.reserve(value.size());\n"
                              f"    for ({each} element : value) out.push_back({inner});\n"
                              f"    return {target}(std::move(out));\n}}\n")
            return f"{name}({take(x)})"
        name = self.local(f"{prefix}Map_" + mangle(expr))
        inner = self.encode(expr.inner, "member", ordered)
        if ordered:
            body = (f"    JSObject out;\n"
                    f"    for (const auto& [key, member] : value) wireSetMember(out, key, {inner});\n")
        else:
            body = (f"    JSONValue::Object out;\n"
                    f"    for (auto& [key, member] : value) out.emplace_hint(out.end(), key, {inner});\n")
        self.helper(name, f"{target} {name}({param} value) {{\n{body}"
                          f"    return {target}(std::move(out));\n}}\n")
        return f"{name}({take(x)})"


def emit_set_header(t):
    under = "std::uint8_t" if len(t.values) < 256 else "std::uint16_t"
    lines = []
    if t.description:
        lines.append(f"// {t.description}")
    lines.append(f"enum class {t.name} : {under} {{ {', '.join(t.cases)} }};")
    raw = "std::string_view" if t.raw == "text" else "std::int64_t"
    arg = "std::string_view" if t.raw == "text" else "std::int64_t"
    lines.append(f"{raw} rawValue({t.name} value) noexcept;")
    lines.append(f"std::optional<{t.name}> {lower_first(t.name)}FromRawValue({arg} raw) noexcept;")
    lines.append(f"inline constexpr {t.name} {lower_first(t.name)}AllCases[] = {{"
                 + ", ".join(f"{t.name}::{c}" for c in t.cases) + "};")
    lines.append(f"{t.name} decode{t.name}(const JSONValue& value, const WirePath& path);")
    if t.admitted:
        lines.append(f"bool admits{t.name}(const JSONValue& value) noexcept;")
    return "\n".join(lines) + "\n"


def emit_set_source(t):
    out = []
    raw = "std::string_view" if t.raw == "text" else "std::int64_t"
    out.append(f"{raw} rawValue({t.name} value) noexcept {{\n    switch (value) {{")
    for c, v in zip(t.cases, t.values):
        lit = json.dumps(v) if t.raw == "text" else str(v)
        out.append(f"        case {t.name}::{c}: return {lit};")
    default = '""' if t.raw == "text" else "0"
    out.append(f"    }}\n    return {default};\n}}\n")
    arg = "std::string_view" if t.raw == "text" else "std::int64_t"
    out.append(f"std::optional<{t.name}> {lower_first(t.name)}FromRawValue({arg} raw) noexcept {{")
    for c, v in zip(t.cases, t.values):
        lit = json.dumps(v) if t.raw == "text" else str(v)
        out.append(f"    if (raw == {lit}) return {t.name}::{c};")
    out.append("    return std::nullopt;\n}\n")
    out.append(f"{t.name} decode{t.name}(const JSONValue& value, const WirePath& path) {{")
    if t.raw == "text":
        out.append(f"    auto decoded = {lower_first(t.name)}FromRawValue(wireDecodeSetText(value, path));")
    else:
        out.append(f"    auto decoded = {lower_first(t.name)}FromRawValue(wireDecodeInteger(value, path));")
    out.append("    if (!decoded) wireFailInvalidValue(path);\n    return *decoded;\n}\n")
    if t.admitted:
        out.append(f"bool admits{t.name}(const JSONValue& value) noexcept {{")
        if t.raw == "text":
            out.append("    const std::string* text = value.string();")
            out.append(f"    return text != nullptr && {lower_first(t.name)}FromRawValue(*text).has_value();\n}}\n")
        else:
            out.append(f"    return wireAdmitsInteger(value) &&\n"
                       f"           {lower_first(t.name)}FromRawValue(static_cast<std::int64_t>(*value.number())).has_value();\n}}\n")
    return "\n".join(out)


def wire_interface(name, admitted=False):
    """The decode, encode and equality declarations every wire type ends with."""
    admission = []
    if admitted:
        admission = ["    // Whether decode would succeed; never throws. Unions try their",
                     "    // alternatives with it.",
                     "    static bool admits(const JSONValue& value) noexcept;"]
    return admission + [
        f"    static {name} decode(const JSONValue& value);",
        f"    static {name} decode(const JSONValue& value, const WirePath& path);",
        "    // The wire value; a record about to be dropped moves its texts into it.",
        "    JSONValue encoded() const&;",
        "    JSONValue encoded() &&;",
        "    JSValue ordered() const;",
        f"    friend bool operator==(const {name}& a, const {name}& b);",
        "};\n",
    ]


def emit_record_header(types, t):
    lines = []
    if t.description:
        lines.append(f"// {t.description}")
    lines.append(f"struct {t.name} {{")
    for f in t.fields:
        lines.append(f"    {field_cpp_type(types, f)} {f.name};")
    lines.append("")
    # Nullable fields default to no value where the rest of the list allows it.
    params = []
    defaults_ok = True
    for f in reversed(t.fields):
        p = f"{field_cpp_type(types, f)} {f.name}"
        if defaults_ok and f.presence == "nullable":
            p += " = std::nullopt"
        else:
            defaults_ok = False
        params.append(p)
    params.reverse()
    explicit = "explicit " if len(t.fields) == 1 else ""
    if t.fields:
        lines.append(f"    {explicit}{t.name}({', '.join(params)});")
    else:
        lines.append(f"    {t.name}() = default;")
    lines.extend(wire_interface(t.name, t.admitted))
    return "\n".join(lines)


def emit_record_source(types, em, t):
    out = []
    n = t.name
    if t.fields:
        params = ", ".join(f"{field_cpp_type(types, f)} {f.name}_" for f in t.fields)
        inits = ", ".join(f"{f.name}(std::move({f.name}_))" for f in t.fields)
        out.append(f"{n}::{n}({params})\n    : {inits} {{}}\n")
    out.append(f"{n} {n}::decode(const JSONValue& value) {{\n    return decode(value, WirePath());\n}}\n")
    # Keys in the byte order of the object's members, so that one merged walk
    # over both checks every key and finds each field's member.
    by_key = sorted(range(len(t.fields)), key=lambda i: t.fields[i].key.encode("utf-8"))
    slot = {i: j for j, i in enumerate(by_key)}
    keys = ", ".join(json.dumps(t.fields[i].key) for i in by_key)
    if t.admitted:
        body = [f"bool {n}::admits(const JSONValue& value) noexcept {{"]
        if t.fields:
            body.append(f"    static constexpr std::string_view keys[] = {{{keys}}};")
            body.append(f"    const JSONValue* members[{len(t.fields)}];")
            body.append("    if (!wireAdmitsMembers(value, keys, members)) return false;")
            checks = []
            for i, f in enumerate(t.fields):
                m = f"members[{slot[i]}]"
                a = em.admits(f.type, f"*{m}")
                if f.presence in ("required", "nullable"):
                    checks.append(f"{m} != nullptr && {a}" if a != "true" else f"{m} != nullptr")
                elif a != "true":
                    checks.append(f"({m} == nullptr || {a})")
            body.append("    return " + ("true" if not checks else " &&\n           ".join(checks)) + ";\n}\n")
        else:
            body.append("    return wireAdmitsMembers(value, {}, nullptr);\n}\n")
        out.append("\n".join(body))
    body = [f"{n} {n}::decode(const JSONValue& value, const WirePath& path) {{"]
    if t.fields:
        body.append(f"    static constexpr std::string_view keys[] = {{{keys}}};")
        body.append(f"    const JSONValue* members[{len(t.fields)}];")
        body.append("    wireCollectMembers(value, keys, members, path);")
    else:
        body.append("    wireRejectUnknownKeys(value, {}, path);")
    args = []
    for i, f in enumerate(t.fields):
        key = json.dumps(f.key)
        ft = field_cpp_type(types, f)
        body.append(f"    WirePath path{i}(path, {key});")
        dec = em.decode(f.type, f"member{i}", f"path{i}")
        if f.indirect:
            dec = f"WireIndirect<{f.type.name}>({dec})"
        if f.presence in ("required", "nullable"):
            body.append(f"    const JSONValue& member{i} = wireRequiredMember(members[{slot[i]}], {key}, path);")
            body.append(f"    {ft} field{i} = {dec};")
        else:
            body.append(f"    {ft} field{i};")
            body.append(f"    if (const JSONValue* present{i} = members[{slot[i]}]) {{")
            body.append(f"        const JSONValue& member{i} = *present{i};")
            body.append(f"        field{i} = {ft}({dec});")
            body.append("    }")
        args.append(f"std::move(field{i})")
    body.append(f"    return {n}({', '.join(args)});\n}}\n")
    out.append("\n".join(body))
    out.append(f"JSONValue {n}::encoded() const& {{\n    return {n}(*this).encoded();\n}}\n")
    for ordered in (False, True):
        fn = "ordered() const" if ordered else "encoded() &&"
        target = "JSValue" if ordered else "JSONValue"
        body = [f"{target} {n}::{fn} {{"]
        # The trailing "_" keeps the local apart from the field names.
        body.append("    JSObject object_;" if ordered else "    JSONValue::Object object_;")
        # The wire value's members are kept in key order: inserting in that
        # order puts each one at the end without a search.
        for f in (t.fields if ordered else [t.fields[i] for i in by_key]):
            key = json.dumps(f.key)
            put = ((lambda e: f"wireSetMember(object_, {key}, {e});") if ordered
                   else (lambda e: f"object_.emplace_hint(object_.end(), {key}, {e});"))
            if f.presence.startswith("may-be-absent"):
                e = em.encode(f.type, f"{f.name}.value()", ordered, f.indirect)
                body.append(f"    if ({f.name}.isPresent()) {put(e)}")
            else:
                body.append(f"    {put(em.encode(f.type, f.name, ordered, f.indirect))}")
        body.append(f"    return {target}(std::move(object_));\n}}\n")
        out.append("\n".join(body))
    cmp = " && ".join(f"wireEqual(a.{f.name}, b.{f.name})" for f in t.fields) or "true"
    out.append(f"bool operator==(const {n}& a, const {n}& b) {{\n    return {cmp};\n}}\n")
    return "\n".join(out)


def emit_union_header(types, t):
    alts = [cpp_type(types, a) for a in t.alternatives]
    if len(set(alts)) != len(alts):
        raise DefinitionError(f"{t.name}: two alternatives have the same C++ type")
    lines = []
    if t.description:
        lines.append(f"// {t.description}")
    lines.append(f"// Untagged: alternatives are tried in order, value0 first.")
    lines.append(f"struct {t.name} {{")
    lines.append(f"    std::variant<{', '.join(alts)}> value;")
    lines.append("")
    for i, a in enumerate(alts):
        lines.append(f"    {t.name}({a} value{i});")
    for i, a in enumerate(alts):
        lines.append(f"    const {a}* value{i}() const noexcept {{ return std::get_if<{i}>(&value); }}")
    lines.extend(wire_interface(t.name, t.admitted))
    return "\n".join(lines)


def emit_union_source(types, em, t):
    n = t.name
    out = []
    alts = [cpp_type(types, a) for a in t.alternatives]
    for i, a in enumerate(alts):
        out.append(f"{n}::{n}({a} value{i}) : value(std::in_place_index<{i}>, std::move(value{i})) {{}}\n")
    out.append(f"{n} {n}::decode(const JSONValue& value) {{\n    return decode(value, WirePath());\n}}\n")
    body = [f"{n} {n}::decode(const JSONValue& value, const WirePath& path) {{"]
    # Each alternative is tried with its admission check, so a rejected
    # alternative costs no exception; only the admitted one is decoded.
    # Alternatives told apart by a constant text under one key (a method, a
    # type) are first matched on that text alone: any other text fails their
    # admission anyway, so skipping them answers the same.
    tag_key, tags = union_discriminator(types, t)
    if tag_key is not None:
        body.append(f"    const std::string* tag = wireMemberText(value, {json.dumps(tag_key)});")
    for i, a in enumerate(t.alternatives):
        check = em.admits(a, 'value')
        if i in tags:
            check = f"tag != nullptr && *tag == {json.dumps(tags[i])} && {check}"
        body.append(f"    if ({check}) return {n}({em.decode(a, 'value', 'path')});")
    body.append("    wireFailUnion(path);\n}\n")
    body.append(f"bool {n}::admits(const JSONValue& value) noexcept {{")
    body.append("    return " + " ||\n           ".join(em.admits(a, "value") for a in t.alternatives) + ";\n}\n")
    out.append("\n".join(body))
    out.append(f"JSONValue {n}::encoded() const& {{\n    return {n}(*this).encoded();\n}}\n")
    for ordered in (False, True):
        fn = "ordered() const" if ordered else "encoded() &&"
        target = "JSValue" if ordered else "JSONValue"
        body = [f"{target} {n}::{fn} {{", "    switch (value.index()) {"]
        for i, a in enumerate(t.alternatives):
            body.append(f"        case {i}: return {em.encode(a, f'std::get<{i}>(value)', ordered)};")
        body.append(f"    }}\n    return {target}(nullptr);\n}}\n")
        out.append("\n".join(body))
    out.append(f"bool operator==(const {n}& a, const {n}& b) {{\n    return wireEqual(a.value, b.value);\n}}\n")
    return "\n".join(out)


def union_discriminator(types, t):
    """The key under which most alternatives (at least two) hold a required
    text constant, and that constant per alternative index."""
    by_key = {}
    for i, a in enumerate(t.alternatives):
        if a.kind != "named" or a.nullable or types[a.name].kind != "record":
            continue
        for f in types[a.name].fields:
            ft = f.type
            if (f.presence == "required" and ft.kind == "named" and types[ft.name].kind == "constant"
                    and types[ft.name].raw == "text"):
                by_key.setdefault(f.key, {})[i] = types[ft.name].values[0]
    best = None
    for key in sorted(by_key):
        if len(by_key[key]) >= 2 and (best is None or len(by_key[key]) > len(by_key[best])):
            best = key
    return (best, by_key[best]) if best is not None else (None, {})


def emit_file(types, stem, names, file_deps):
    em = FileEmitter(types, stem)
    sets = [n for n in names if types[n].kind in ("set", "constant")]
    composite = order_types(types, names)
    h = ["// Generated from Records/%s.json by wiregen.py. Do not edit." % stem, "#pragma once", ""]
    h += ["#include <cstdint>", "#include <map>", "#include <optional>", "#include <string>",
          "#include <string_view>", "#include <variant>", "#include <vector>", "",
          '#include "CoreJS/JSValue.hpp"', '#include "CoreProtocol/JSONValue.hpp"',
          '#include "CoreProtocol/WireTypes.hpp"']
    for dep in sorted(file_deps):
        h.append(f'#include "CoreProtocol/Generated/{dep}.hpp"')
    h += ["", "namespace orvane {", ""]
    for n in sets:
        h.append(emit_set_header(types[n]))
    for n in composite:
        h.append(f"struct {n};")
    h.append("")
    for n in composite:
        t = types[n]
        h.append(emit_record_header(types, t) if t.kind == "record" else emit_union_header(types, t))
    h.append("}  // namespace orvane\n")

    bodies = []
    for n in sets:
        bodies.append(emit_set_source(types[n]))
    for n in composite:
        t = types[n]
        bodies.append(emit_record_source(types, em, t) if t.kind == "record" else emit_union_source(types, em, t))
    c = ["// Generated from Records/%s.json by wiregen.py. Do not edit." % stem,
         f'#include "CoreProtocol/Generated/{stem}.hpp"', "", "#include <utility>", "", "namespace orvane {", ""]
    if em.helper_order:
        c.append("namespace {\n")
        # Declarations first: helpers may call each other in any order.
        for name in em.helper_order:
            c.append(em.helpers[name].split(" {\n", 1)[0] + ";")
        c.append("")
        for name in em.helper_order:
            c.append(em.helpers[name])
        c.append("}  // namespace\n")
    c += bodies
    c.append("}  // namespace orvane\n")
    return "\n".join(h), "\n".join(c)


# --- schema -----------------------------------------------------------------


def merge(base, extra):
    out = dict(base)
    for k, v in extra.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = merge(out[k], v)
        else:
            out[k] = v
    return out


def integer_schema():
    return {"type": "integer", "minimum": INT64_MIN, "exclusiveMaximum": INT64_LIMIT}


def type_schema(types, expr, extra=None):
    extra = extra or {}
    if expr.nullable:
        inner = type_schema(types, expr.non_null(), extra)
        if expr.kind == "scalar" and expr.name == "json":
            return inner
        return {"anyOf": [inner, {"type": "null"}]}
    if expr.kind == "scalar":
        s = {
            "text": {"type": "string"},
            "boolean": {"type": "boolean"},
            "integer": integer_schema(),
            "number": {"type": "number"},
            "bytes": {"type": "string", "format": "base64", "contentEncoding": "base64"},
            "date-time": {"type": "string", "format": "date-time"},
            "json": {"description": "Any JSON value."},
        }[expr.name]
    elif expr.kind == "named":
        t = types[expr.name]
        if t.kind in ("record", "union"):
            s = {"$ref": "#/$defs/" + t.definition}
        else:
            jtype = "string" if t.raw == "text" else "integer"
            if t.kind == "constant":
                s = {"type": jtype, "const": t.values[0]}
            else:
                s = {"type": jtype, "enum": list(t.values)}
    elif expr.kind == "list":
        s = {"type": "array", "items": type_schema(types, expr.inner)}
    else:
        s = {"type": "object", "additionalProperties": type_schema(types, expr.inner)}
    return merge(s, extra)


def definition_schema(types, t):
    if t.kind == "record":
        props = {}
        required = []
        for f in t.fields:
            props[f.key] = type_schema(types, f.type, f.schema)
            if f.description:
                props[f.key] = merge({"description": f.description}, props[f.key])
            if f.presence in ("required", "nullable"):
                required.append(f.key)
        s = {"type": "object", "properties": props, "required": required, "additionalProperties": False}
    else:
        s = {"anyOf": [type_schema(types, a) for a in t.alternatives]}
    if t.description:
        s = merge({"description": t.description}, s)
    return merge(s, t.schema_extra)


# --- output -----------------------------------------------------------------


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", required=True, help="folder of the generated C++ files")
    ap.add_argument("--schema", required=True, help="path of the schema document to write")
    ap.add_argument("--stamp", help="file touched after a successful run")
    ap.add_argument("--registry", default="WireRoundTrips",
                    help="name of the generated table of decoders (files <name>.hpp/.cpp)")
    ap.add_argument("definitions", nargs="+")
    args = ap.parse_args()
    try:
        types, files = load(sorted(args.definitions))
        os.makedirs(args.out, exist_ok=True)
        # Which other definition files each file's types refer to.
        deps_of = {}
        for stem, names in files:
            deps = set()
            for n in names:
                t = types[n]
                for e in [f.type for f in t.fields] + t.alternatives:
                    for d in all_deps(e):
                        if types[d].file != stem:
                            deps.add(types[d].file)
            deps_of[stem] = deps
        seen = {}

        def cyclic(stem, trail):
            if stem in trail:
                raise DefinitionError("definition files refer to each other: " + " -> ".join(trail + [stem]))
            if seen.get(stem):
                return
            for d in deps_of[stem]:
                cyclic(d, trail + [stem])
            seen[stem] = True

        for stem, _ in files:
            cyclic(stem, [])
        # Unions and every type they can reach get an admission check.
        for t in types.values():
            t.admitted = False

        def admit(name):
            t = types[name]
            if t.admitted:
                return
            t.admitted = True
            for e in [f.type for f in t.fields] + t.alternatives:
                for d in all_deps(e):
                    admit(d)

        for t in list(types.values()):
            if t.kind == "union":
                admit(t.name)
        for stem, names in files:
            header, source = emit_file(types, stem, names, deps_of[stem])
            write_if_changed(os.path.join(args.out, stem + ".hpp"), header)
            write_if_changed(os.path.join(args.out, stem + ".cpp"), source)

        defs = {}
        examples = {}
        registry = []
        for stem, names in files:
            for n in names:
                t = types[n]
                if t.kind not in ("record", "union"):
                    continue
                defs[t.definition] = definition_schema(types, t)
                examples[t.definition] = {"type": n, **{k: t.examples.get(k, []) for k in ("accepted", "refused", "schemaRefused")}}
                registry.append((t.definition, n, stem))
        schema = {"$defs": {k: defs[k] for k in sorted(defs)}}
        os.makedirs(os.path.dirname(os.path.abspath(args.schema)), exist_ok=True)
        write_if_changed(args.schema, json.dumps(schema, indent=2, ensure_ascii=False) + "\n")
        write_if_changed(os.path.join(args.out, "examples.json"),
                         json.dumps(examples, indent=2, ensure_ascii=False) + "\n")

        fn = lower_first(args.registry)
        table = "std::map<std::string, JSONValue (*)(const JSONValue&), std::less<>>"
        reg = ["// Generated by wiregen.py. Do not edit.",
               f'#include "CoreProtocol/Generated/{args.registry}.hpp"', ""]
        for stem in sorted({s for _, _, s in registry}):
            reg.append(f'#include "CoreProtocol/Generated/{stem}.hpp"')
        reg += ["", "namespace orvane {", "", f"const {table}& {fn}() {{", f"    static const {table} table = {{"]
        for d, n, _ in sorted(registry):
            reg.append(f'        {{{json.dumps(d)}, [](const JSONValue& v) {{ return {n}::decode(v).encoded(); }}}},')
        admissions = "std::map<std::string, bool (*)(const JSONValue&) noexcept, std::less<>>"
        reg += ["    };", "    return table;", "}", "", f"const {admissions}& {fn}Admissions() {{",
                f"    static const {admissions} table = {{"]
        for d, n, _ in sorted(registry):
            if types[n].admitted:
                reg.append(f'        {{{json.dumps(d)}, &{n}::admits}},')
        reg += ["    };", "    return table;", "}", "", "}  // namespace orvane", ""]
        write_if_changed(os.path.join(args.out, args.registry + ".cpp"), "\n".join(reg))
        write_if_changed(os.path.join(args.out, args.registry + ".hpp"), "\n".join([
            "// Generated by wiregen.py. Do not edit.", "#pragma once", "", "#include <map>", "#include <string>", "",
            '#include "CoreProtocol/JSONValue.hpp"', "", "namespace orvane {", "",
            "// Every generated decoder by definition name: decodes strictly and encodes the result.",
            f"const {table}& {fn}();", "",
            "// The admission check of every record and union that a union can reach,",
            "// by definition name: true exactly when the decoder would succeed.",
            f"const std::map<std::string, bool (*)(const JSONValue&) noexcept, std::less<>>& {fn}Admissions();", "",
            "}  // namespace orvane", ""]))
        if args.stamp:
            with open(args.stamp, "w") as f:
                f.write("")
    except DefinitionError as e:
        print(f"wiregen: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
