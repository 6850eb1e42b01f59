"""Writes the linker's version script for the program: it exports the names
of the program's own namespace that the window module refers to, and the
sanitizer runtime's option hook (src/app/main.cpp); everything else is local.

Usage: python3 module_exports.py NM MODULE OUT

The module is linked without the core: it takes the core's functions and
globals from the program that loads it, so there is one copy of every global.
Those names, and no other, go into the program's dynamic symbol table: the
libraries the program and the module load (the toolkit, libcurl, libstdc++)
then keep their own symbols, including the template code the program also
holds a copy of, even where such a library defines or refers to the same
name. A name of the program's namespace that the module defines itself is
listed too (an inline variable or a function's static), so both sides use the
program's one copy. The program is linked with --export-dynamic and this
script: the script's "local" keeps everything unlisted out.
"""

import os
import subprocess
import sys

NAMESPACE = "norvix::"
# Functions of the program that a runtime library looks up by name.
HOOKS = ["__asan_default_options"]
# The forms the demangler gives to a namespace's functions and objects, its
# classes' virtual tables and type information, and statics of its functions.
PREFIXES = tuple(p + NAMESPACE for p in ("", "vtable for ", "VTT for ", "typeinfo for ", "typeinfo name for ",
                                         "guard variable for ", "construction vtable for "))


def dynamic_symbols(nm, module):
    """(mangled, demangled) of every dynamic symbol of the module."""
    def names(*flags):
        out = subprocess.run([nm, "-D", "--no-sort", "--format=just-symbols", *flags, module], check=True,
                             capture_output=True, text=True).stdout
        return [line.split("@")[0] for line in out.splitlines() if line]
    return list(zip(names(), names("--demangle")))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: module_exports.py NM MODULE OUT")
    nm, module, out = sys.argv[1:]
    names = sorted({mangled for mangled, plain in dynamic_symbols(nm, module) if plain.startswith(PREFIXES)})
    if not names:
        sys.exit(f"module_exports: {module} refers to no name of the program")
    text = "{\n  global:\n" + "".join(f"    {name};\n" for name in HOOKS + names) + "  local: *;\n};\n"
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    # Rewritten only when it changes, so the program is not linked again for nothing.
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
