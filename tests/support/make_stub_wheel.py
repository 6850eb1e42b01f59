"""Writes a small pure-Python wheel for offline pip tests.

usage: make_stub_wheel.py OUT_DIR [--name mlx-lm] [--version 0.0.1]
                          [--body 'python source of the package __init__']

The wheel holds <module>/__init__.py and its dist-info (METADATA, WHEEL,
RECORD with sha256 hashes); the module name is the distribution name with
"-" replaced by "_". Prints the wheel's path.
"""
import argparse
import base64
import hashlib
import os
import zipfile


def record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("--name", default="mlx-lm")
    parser.add_argument("--version", default="0.0.1")
    parser.add_argument("--body", default="__version__ = 'stub'\n")
    args = parser.parse_args()

    module = args.name.replace("-", "_")
    dist_info = f"{module}-{args.version}.dist-info"
    files = {
        f"{module}/__init__.py": args.body.encode("utf-8"),
        f"{dist_info}/METADATA": (
            f"Metadata-Version: 2.1\nName: {args.name}\nVersion: {args.version}\n"
        ).encode("utf-8"),
        f"{dist_info}/WHEEL": (
            "Wheel-Version: 1.0\nGenerator: norvix-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
        ).encode("utf-8"),
    }
    record_lines = [f"{path},{record_hash(data)},{len(data)}" for path, data in files.items()]
    record_lines.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record_lines) + "\n").encode("utf-8")

    os.makedirs(args.out_dir, exist_ok=True)
    path = os.path.join(args.out_dir, f"{module}-{args.version}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
    print(path)


if __name__ == "__main__":
    main()
