import os
import sys

# The built module lives in <build>/python; ZEMBA_BUILD_DIR names the build
# folder (default: build at the top of the tree).
_top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_build = os.environ.get("ZEMBA_BUILD_DIR", os.path.join(_top, "build"))
_module_dir = os.path.join(_build, "python")
if os.path.isdir(_module_dir) and _module_dir not in sys.path:
    sys.path.insert(0, _module_dir)

DATA_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")
