"""The Python face of lumbravexion_tessel: one module, one function."""
import importlib
import sys
import textwrap
import unittest

import lumbravexion_tessel

ABI_TEXT = "lumbravexion_tessel c-api+pyxt"


class ModuleTest(unittest.TestCase):
    def test_abi_info(self):
        self.assertEqual(lumbravexion_tessel.abi_info_py(), ABI_TEXT)
        self.assertIs(type(lumbravexion_tessel.abi_info_py()), str)
        with self.assertRaises(TypeError):
            lumbravexion_tessel.abi_info_py(1)
        with self.assertRaises(TypeError):
            lumbravexion_tessel.abi_info_py(x=1)

    def test_surface(self):
        m = lumbravexion_tessel
        self.assertEqual(m.__name__, "lumbravexion_tessel")
        self.assertEqual(m.__doc__, "")
        self.assertEqual(m.__all__, ["abi_info_py"])
        self.assertIs(type(m.__all__), list)
        public = [n for n in dir(m) if not n.startswith("__")]
        self.assertEqual(public, ["abi_info_py"])
        self.assertEqual(m.abi_info_py.__text_signature__, "()")
        self.assertIsNone(m.abi_info_py.__doc__)
        self.assertIs(m.abi_info_py.__self__, m)

    def test_reimport_gives_the_same_module(self):
        first = sys.modules.pop("lumbravexion_tessel")
        try:
            again = importlib.import_module("lumbravexion_tessel")
            self.assertIs(again, first)
        finally:
            sys.modules["lumbravexion_tessel"] = first

    def test_subinterpreter_import_is_refused(self):
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            self.skipTest("no sub-interpreter support in this Python")
        interp = interpreters.create()
        try:
            code = textwrap.dedent(
                """
                try:
                    import lumbravexion_tessel
                except ImportError as e:
                    raise SystemExit(0 if "sub-interpreter" in str(e) else 2)
                raise SystemExit(3)
                """
            )
            with self.assertRaises(interpreters.RunFailedError) as ctx:
                interpreters.run_string(interp, code)
            self.assertIn("SystemExit", str(ctx.exception))
            self.assertTrue(str(ctx.exception).endswith(": 0"), str(ctx.exception))
        finally:
            interpreters.destroy(interp)


if __name__ == "__main__":
    unittest.main()
