"""The program's exports to its window module, and their check.

  python3 module_exports.py NM MODULE OUT
      Writes the linker's version script for the program: it exports the
      names of the program's own namespace that the window module refers to,
      and the sanitizer runtime's option hook (src/app/main.cpp); everything
      else is local.
  python3 module_exports.py --check NM PROGRAM MODULE STAMP
      Fails (status 1, naming them) when the module needs a name, not a weak
      one, that neither the program exports nor a library of the program or
      the module defines: the loader would refuse the module when the window
      opens. Writes STAMP when there is none.
  python3 module_exports.py --names NM FILE
      Prints the names of the program's namespace among FILE's dynamic
      symbols, mangled, one a line (the tests classify exports with it).

The module is linked without the core: it takes the core's functions and
globals from the program that loads it, so there is one copy of every global.
Those names, and no other, go into the program's dynamic symbol table: the
libraries the program and the module load (the toolkit, libcurl, libstdc++)
then keep their own symbols, including the template code the program also
holds a copy of, even where such a library defines or refers to the same
name. A name of the program's namespace that the module defines itself is
listed too (an inline variable, a function's static, the wrapper of a
thread-local variable), so both sides use the program's one copy. The program
is linked with --export-dynamic and the script: the script's "local" keeps
everything unlisted out.
"""

import os
import subprocess
import sys

NAMESPACE = "norvix::"
# Functions of the program that a runtime library looks up by name.
HOOKS = ["__asan_default_options"]
# The forms the demangler gives to a namespace's functions and objects, its
# classes' virtual tables and type information, statics of its functions, and
# the wrapper and initialiser of its thread-local variables.
PREFIXES = tuple(p + NAMESPACE for p in ("", "vtable for ", "VTT for ", "typeinfo for ", "typeinfo name for ",
                                         "guard variable for ", "construction vtable for ",
                                         "TLS wrapper function for ", "TLS init function for "))


def nm_lines(nm, path, *flags):
    out = subprocess.run([nm, "-D", "--no-sort", *flags, path], check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def unversioned(name):
    return name.split("@")[0]


def dynamic_symbols(nm, path, *flags):
    """(mangled, demangled) of the dynamic symbols of a file that nm lists with the flags."""
    mangled = nm_lines(nm, path, "--format=just-symbols", *flags)
    plain = nm_lines(nm, path, "--format=just-symbols", "--demangle", *flags)
    return list(zip([unversioned(n) for n in mangled], plain))


def program_names(nm, path):
    """The mangled names of the program's namespace among a file's dynamic symbols."""
    return sorted({mangled for mangled, plain in dynamic_symbols(nm, path) if plain.startswith(PREFIXES)})


def libraries(path):
    """The shared libraries the loader maps for a program or module, as ldd resolves them."""
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split()
        if "=>" in parts:
            at = parts.index("=>")
            if at + 1 < len(parts) and parts[at + 1].startswith("/"):
                found.append(parts[at + 1])
        elif parts and parts[0].startswith("/"):
            found.append(parts[0])
    return found


def strong_needs(nm, module):
    """(mangled, demangled) of the names the module needs and that are not weak."""
    typed = nm_lines(nm, module, "--undefined-only", "--format=posix")
    plain = nm_lines(nm, module, "--undefined-only", "--format=posix", "--demangle")
    needs = []
    # An undefined symbol's line is "<name> <type>" and spaces; a demangled name may hold spaces itself.
    for line, shown in zip(typed, plain):
        name, kind = line.rstrip().rsplit(" ", 1)
        if kind == "U":
            needs.append((unversioned(name), shown.rstrip().rsplit(" ", 1)[0]))
    return needs


def missing_names(nm, program, module):
    """The demangled names the module needs that nothing it is loaded with defines."""
    defined = {name for name, _ in dynamic_symbols(nm, program, "--defined-only")}
    for library in set(libraries(program)) | set(libraries(module)):
        defined.update(name for name, _ in dynamic_symbols(nm, library, "--defined-only"))
    return sorted({plain for mangled, plain in strong_needs(nm, module) if mangled not in defined})


def write_if_changed(path, text):
    """Rewritten only when it changes, so what depends on it is not rebuilt for nothing."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_exports(nm, module, out):
    names = program_names(nm, module)
    if not names:
        sys.exit(f"module_exports: {module} refers to no name of the program")
    write_if_changed(out, "{\n  global:\n" + "".join(f"    {name};\n" for name in HOOKS + names) + "  local: *;\n};\n")


def check(nm, program, module, stamp):
    missing = missing_names(nm, program, module)
    if missing:
        sys.exit(f"module_exports: {module} needs names that {program} does not export and no library defines;"
                 " the window would fail to load:\n" + "".join(f"  {name}\n" for name in missing))
    write_if_changed(stamp, "checked\n")


def main():
    args = sys.argv[1:]
    if len(args) == 5 and args[0] == "--check":
        check(*args[1:])
    elif len(args) == 3 and args[0] == "--names":
        print("".join(f"{name}\n" for name in program_names(*args[1:])), end="")
    elif len(args) == 3 and not args[0].startswith("--"):
        write_exports(*args)
    else:
        sys.exit("usage: module_exports.py NM MODULE OUT | --check NM PROGRAM MODULE STAMP | --names NM FILE")


if __name__ == "__main__":
    main()
