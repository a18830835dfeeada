#!/usr/bin/python3
"""The layer check on small trees: each way an upward include or link can hide is caught, and a
clean tree passes."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"

CLEAN = {
    "src/main.cpp": '#include "app/startup.h"\n',
    "src/app/startup.h": '#include "api/api.h"\n#include <platform/webview/window.h>\n',
    "src/api/api.h": '#include "ui/page_values.h"\n#include <string>\n',
    "src/ui/page_values.h": '#include "core/convert.h"\n',
    "src/core/convert.h": '#include "db/base.h"\n#include "platform/xlsx/reader.h"\n',
    "src/core/db/base.h": '#include "../../utils/text.h"\n',
    "src/platform/webview/window.h": '#include "utils/text.h"\n',
    "src/platform/xlsx/reader.h": '#include "../../utils/text.h"\n',
    "src/utils/text.h": '#include <nlohmann/json.hpp>\n#include "missing_third_party.h"\n',
    "CMakeLists.txt": (
        "target_link_libraries(quorvane_db PUBLIC quorvane_utils PkgConfig::SQLITE3)\n"
        "quorvane_link(quorvane_ui PUBLIC quorvane_core)  # quorvane_app here is only a comment\n"
        "target_link_libraries(quorvane_core PUBLIC quorvane_db PRIVATE quorvane_xlsx)\n"
        "target_link_libraries(quorvane PRIVATE quorvane_app)\n"
        "# target_link_libraries(quorvane_db PRIVATE quorvane_app) in a line comment\n"
        "#[[ target_link_libraries(quorvane_db PRIVATE quorvane_app) in a bracket comment ]]\n"
        'message(STATUS "target_link_libraries(quorvane_db quorvane_app) is only text")\n'
        "TARGET_LINK_LIBRARIES(quorvane_ui PUBLIC $<LINK_ONLY:quorvane_core>)\n"),
    "tests/CMakeLists.txt": "target_link_libraries(some_test PRIVATE quorvane_app quorvane_utils)\n",
    # A build tree below the sources is not read.
    "build/CMakeCache.txt": "",
    "build/_deps/CMakeLists.txt": "target_link_libraries(quorvane_utils PRIVATE quorvane_app)\n",
}


def run_check(files: dict) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as tmp:
        top = pathlib.Path(tmp)
        for name, text in files.items():
            path = top / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return subprocess.run([sys.executable, str(CHECK), str(top)], capture_output=True,
                              text=True, check=False)


class LayerCheckTest(unittest.TestCase):
    def test_a_clean_tree_passes(self):
        result = run_check(CLEAN)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("0 upward includes or links", result.stdout)

    def test_each_hidden_upward_include_or_link_is_caught(self):
        cases = [
            ("angle form", "src/core/notify.cpp", "#include <ui/page_values.h>\n",
             "upward include: core/notify.cpp -> ui/page_values.h"),
            ("climbing quote form", "src/ui/x.cpp", '#include "../api/api.h"\n',
             "upward include: ui/x.cpp -> api/api.h"),
            ("other suffix", "src/core/db/helpers.hpp", '#include "app/startup.h"\n',
             "upward include: core/db/helpers.hpp -> app/startup.h"),
            ("spaces in the directive", "src/utils/y.cc", '  #  include   "core/convert.h"\n',
             "upward include: utils/y.cc -> core/convert.h"),
            ("adapter above utils", "src/platform/xlsx/z.cpp", '#include "core/db/base.h"\n',
             "upward include: platform/xlsx/z.cpp -> core/db/base.h"),
            ("adapter into adapter", "src/platform/xlsx/w.h", '#include <platform/webview/window.h>\n',
             "upward include: platform/xlsx/w.h -> platform/webview/window.h"),
            ("db into platform", "src/core/db/v.cpp", '#include "platform/xlsx/reader.h"\n',
             "upward include: core/db/v.cpp -> platform/xlsx/reader.h"),
            ("link upward", "CMakeLists.txt",
             CLEAN["CMakeLists.txt"] + "target_link_libraries(quorvane_db PRIVATE quorvane_core)\n",
             "upward link: quorvane_db -> quorvane_core (CMakeLists.txt)"),
            ("link through the helper", "CMakeLists.txt",
             CLEAN["CMakeLists.txt"] + "quorvane_link(quorvane_utils PRIVATE\n  quorvane_shell)\n",
             "upward link: quorvane_utils -> quorvane_shell (CMakeLists.txt)"),
            ("command in capitals", "CMakeLists.txt",
             CLEAN["CMakeLists.txt"] + "TARGET_LINK_LIBRARIES(quorvane_db PRIVATE quorvane_core)\n",
             "upward link: quorvane_db -> quorvane_core (CMakeLists.txt)"),
            ("helper in mixed case", "CMakeLists.txt",
             CLEAN["CMakeLists.txt"] + "Quorvane_Link (quorvane_core PUBLIC quorvane_api)\n",
             "upward link: quorvane_core -> quorvane_api (CMakeLists.txt)"),
            ("generator expression", "CMakeLists.txt",
             CLEAN["CMakeLists.txt"] + "target_link_libraries(quorvane_db PRIVATE $<LINK_ONLY:quorvane_ui>)\n",
             "upward link: quorvane_db -> quorvane_ui (CMakeLists.txt)"),
            ("nested generator expressions in quotes", "CMakeLists.txt",
             CLEAN["CMakeLists.txt"]
             + 'target_link_libraries(quorvane_core PRIVATE "$<$<CONFIG:Debug>:$<LINK_ONLY:quorvane_app>>")\n',
             "upward link: quorvane_core -> quorvane_app (CMakeLists.txt)"),
            ("in a list of a generator expression", "CMakeLists.txt",
             CLEAN["CMakeLists.txt"]
             + "target_link_libraries(quorvane_xlsx PRIVATE $<BUILD_INTERFACE:quorvane_utils;quorvane_db>)\n",
             "upward link: quorvane_xlsx -> quorvane_db (CMakeLists.txt)"),
            ("a CMakeLists.txt below the top one", "src/core/db/CMakeLists.txt",
             "target_link_libraries(quorvane_db PUBLIC quorvane_api)\n",
             "upward link: quorvane_db -> quorvane_api (src/core/db/CMakeLists.txt)"),
            ("the tests' CMakeLists.txt", "tests/CMakeLists.txt",
             "target_link_libraries(quorvane_utils PRIVATE quorvane_shell)\n",
             "upward link: quorvane_utils -> quorvane_shell (tests/CMakeLists.txt)"),
            ("an included module", "cmake/layers.cmake",
             "target_link_libraries([[quorvane_db]] PRIVATE [=[quorvane_core]=])\n",
             "upward link: quorvane_db -> quorvane_core (cmake/layers.cmake)"),
        ]
        for label, name, text, expected in cases:
            with self.subTest(label):
                files = dict(CLEAN)
                files[name] = text
                result = run_check(files)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
