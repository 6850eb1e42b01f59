#!/usr/bin/env python3
"""Fails when a `co_await` stands on the right of `&&`, `||` or `?:` in the sources.

GCC 12 may run such an awaited call whatever the left side decided, so an
awaited value that a condition depends on is awaited into a variable first.
Usage: co_await_after_short_circuit.py SOURCE_DIR...

The scan works on tokens with comments, literals and preprocessor lines
removed, so an expression may span any number of lines. From each
`co_await` it walks left through the expression that holds it: into no
bracket pair, out through every unclosed one, past a `,`, `=` or range-for
`:` only to the bracket that encloses it, and stops where a statement or a
block begins. A `&&`, `||` or `?` met on that walk is the fault.

A `{` is a block (a statement's, a function's or a lambda's body) when it
follows `)`, `]`, `;`, `:`, `}`, a keyword such as `else`, a trailing return
type (`-> T<U> {`), or a `{` that is itself a block; any other `{` (`Foo{`,
`= {`, `{{`) opens a braced initializer, which the walk leaves like a
parenthesis. A template's argument list (`name<...>` right before `(`, `{` or
`::`) is one bracket pair: `static_cast<Foo&&>(...)` holds no short-circuit.
A comparison that reads like one (`x < y && a > (co_await f())`) is taken
for one and not reported.
"""
import pathlib
import re
import sys

SUFFIXES = {".cpp", ".cc", ".h", ".hpp", ".ipp"}
TOKEN = re.compile(
    r"""(?P<raw>\bR"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
      | (?P<string>"(?:\\.|[^"\\\n])*")
      | (?P<char>'(?:\\.|[^'\\\n])+')
      | (?P<line_comment>//[^\n]*)
      | (?P<block_comment>/\*(?:.|\n)*?\*/)
      | (?P<word>[A-Za-z_]\w*)
      | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
      | (?P<op>::|&&|\|\||->\*?|<<=|>>=|[-+*/%&|^!=<>]=|\+\+|--|<<|\S)
      | (?P<space>\s+)""",
    re.VERBOSE,
)
OPENING = {")": "(", "]": "[", "}": "{"}
SHORT_CIRCUIT = {"&&", "||", "and", "or", "?"}
ASSIGNMENTS = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}


def without_preprocessor_lines(text):
    """Blanks #-lines (with their continuations), keeping line numbers."""
    out, continued = [], False
    for line in text.split("\n"):
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.endswith("\\")
        out.append("" if directive else line)
    return "\n".join(out)


def tokens(text):
    """(token, line) pairs of the code, literals kept as one placeholder."""
    line = 1
    for m in TOKEN.finditer(without_preprocessor_lines(text)):
        kind, value = m.lastgroup, m.group()
        if kind in ("raw", "string", "char", "number"):
            yield "literal", line
        elif kind in ("word", "op"):
            yield value, line
        line += value.count("\n")


BLOCK_AFTER = {")", "]", ";", ":", "}", "literal", "else", "do", "try", "mutable", "noexcept", "const",
               "volatile", "override", "final", "namespace", "struct", "class", "union", "enum"}
WORD = re.compile(r"[A-Za-z_]\w*$")


def template_open(toks, at):
    """The index of the `<` that opens the template argument list closed by the `>` at `at`, or None.

    Only a `>` right before `(`, `{` or `::` closes one, and its `<` must
    follow a name; a comparison such as `a > (b)` is left as it stands.
    """
    if at + 1 >= len(toks) or toks[at + 1][0] not in ("(", "{", "::"):
        return None
    angles, depth = 0, 0
    for i in range(at, -1, -1):
        tok = toks[i][0]
        if tok in OPENING:
            depth += 1
        elif tok in ("(", "[", "{"):
            if not depth:
                return None
            depth -= 1
        elif depth:
            continue
        elif tok in (";", "}"):
            return None
        elif tok == ">":
            angles += 1
        elif tok == "<":
            angles -= 1
            if not angles:
                return i if i and WORD.match(toks[i - 1][0]) else None
    return None


def name_start(toks, at):
    """The index of the first token of the (qualified, templated) name ending at `at`."""
    i = at
    while i >= 0:
        tok = toks[i][0]
        if tok == ">":
            opened = template_open(toks, i)
            if opened is None:
                return i + 1
            i = opened - 1
        elif WORD.match(tok) or tok == "::":
            i -= 1
        else:
            break
    return i + 1


def is_block(toks, at):
    """Whether the `{` at `at` opens a block rather than a braced initializer."""
    if not at:
        return True
    before = toks[at - 1][0]
    if before == "{":
        return is_block(toks, at - 1)  # a block in a block, or a list in a list
    if before in BLOCK_AFTER:
        return True
    if before == ">" or WORD.match(before):
        start = name_start(toks, at - 1)
        return start > 0 and toks[start - 1][0] == "->"  # a trailing return type
    return False


def left_operand_fault(toks, at):
    """The short-circuit token that `co_await` at `at` stands to the right of, or None."""
    depth = 0  # bracket pairs the walk is inside of, seen from the right
    skipping = False  # past a `,`, `=` or `:`: only the enclosing bracket matters
    i = at - 1
    while i >= 0:
        tok = toks[i][0]
        if tok in OPENING:
            depth += 1
        elif tok in ("(", "[", "{"):
            if depth:
                depth -= 1
            elif tok == "{" and is_block(toks, i):
                return None  # a block or a lambda's body begins
            else:
                skipping = False  # out into the expression around the bracket
        elif depth:
            pass
        elif tok == ">" and template_open(toks, i) is not None:
            i = template_open(toks, i)  # a template's arguments, one pair
        elif tok == ";":
            return None
        elif skipping:
            pass
        elif tok in SHORT_CIRCUIT:
            return toks[i]
        elif tok in (",",) or tok in ASSIGNMENTS:
            skipping = True
        elif tok == ":" and not ternary_before(toks, i):
            skipping = True  # a label or a range-for
        i -= 1
    return None


def ternary_before(toks, at):
    """Whether a `?` stands left of the `:` at `at` at its own bracket level."""
    depth = 0
    for i in range(at - 1, -1, -1):
        tok = toks[i][0]
        if tok in OPENING:
            depth += 1
        elif tok in ("(", "[", "{"):
            if not depth:
                return False
            depth -= 1
        elif not depth and tok == ";":
            return False
        elif not depth and tok == "?":
            return True
    return False


def faults(text):
    """(line of the co_await, the operator, its line) for each fault in `text`."""
    toks = list(tokens(text))
    found = []
    for i, (tok, line) in enumerate(toks):
        if tok == "co_await":
            hit = left_operand_fault(toks, i)
            if hit:
                found.append((line, hit[0], hit[1]))
    return found


# Shapes the scan must flag, and shapes it must leave alone.
FLAGGED = [
    "if (!done && !co_await f()) return;",
    "if (a ||\n    !co_await\n      f()) {}",
    "bool ok = ready and (co_await f()).ok;",
    "auto v = c ? co_await f() : 0;",
    "auto v = c ? 0 : co_await f();",
    "if (a && g(1, co_await f())) {}",
    "return a && /* ; */ h(\"}\")[co_await f()];",
    "if (ok && check(Foo{co_await f()})) {}",
    "bool ok = a || Opts{.x = co_await f()}.valid();",
    "bool e = a || std::vector<int>{co_await f()}.empty();",
    "if (a && g<A, B>(co_await f())) {}",
    "return c ? Foo{1, co_await f()} : Foo{};",
    "co_return a && Pair{{co_await f()}, 2};",
]
LEFT_ALONE = [
    "const bool ok = co_await f();\nif (!done && !ok) return;",
    "auto&& v = co_await f();",
    "for (auto&& x : co_await f()) {}",
    "if (a && b) { co_await f(); }",
    "g(a && b, co_await f());",
    "x = a && b;\nco_await f();",
    "switch (k) { case A: co_await f(); }",
    "auto v = co_await f() ? 1 : 2;",
    "run(a && [&]() -> awaitable<void> { co_await f(); });",
    "// a && co_await f()\nco_await g();",
    "log(\"a && co_await f()\"); co_await g();",
    "#define X(a) a && co_await f()\nco_await g();",
    "auto v = static_cast<Foo&&>(co_await f());",
    "auto v = g<A && B>(co_await f());",
    "return Foo{a && b, co_await f()};",
    "run(a && [&] { co_await f(); });",
    "run(a || [&]() mutable { co_await f(); });",
    "auto t = a || b ? std::vector<int>{} : v;\nco_await f();",
    "if (a && b) {\n} else {\n  co_await f();\n}",
    "if (a || b) {\n  {\n    co_await f();\n  }\n}",
]


def self_check():
    wrong = [s for s in FLAGGED if not faults(s)] + [s for s in LEFT_ALONE if faults(s)]
    for s in wrong:
        print(f"co_await check misreads: {s!r}", file=sys.stderr)
    return not wrong


def main(roots):
    if not roots or not self_check():
        return 2
    seen, bad = 0, 0
    for root in map(pathlib.Path, roots):
        for path in sorted(p for p in root.rglob("*") if p.suffix in SUFFIXES and p.is_file()):
            seen += 1
            for line, op, op_line in faults(path.read_text(encoding="utf-8")):
                bad += 1
                print(f"{path}:{line}: co_await on the right of `{op}` (line {op_line}): await into a variable first")
    if not seen:
        print(f"no sources under {' '.join(roots)}", file=sys.stderr)
        return 2
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
