"""The example pipeline: import the module, list its submodules, and write
and read back a file through the toolkit's streams."""
import os
import tempfile
import types

import _zemba
from _zemba import util


def main():
    print("_zemba", _zemba.__version__)
    for name, sub in vars(_zemba).items():
        if isinstance(sub, types.ModuleType):
            public = [k for k in vars(sub) if not k.startswith("_")]
            print(f"  {name:<11} {len(public):4d} names  ({sub.__doc__})")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "header-only")
        out = util.Output(path, True)  # binary: writes the "\0B" header
        out.Close()
        opened, binary = util.Input().Open(path, True)
        print(f"wrote {os.path.getsize(path)} bytes; read back: opened={opened}, binary={binary}")


if __name__ == "__main__":
    main()
