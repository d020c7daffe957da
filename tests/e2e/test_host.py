"""Host I/O helpers: user account facts, the runtime stream behind file
objects, and the interpreter's own file functions, against real files and the
real account."""
from __future__ import print_function

import os
import sys
import unittest

import e2e_support
from e2e_support import ChildMixin, FolderMixin, PY2, run_child

try:
    import pwd
except ImportError:  # not a POSIX system
    pwd = None

try:
    from StringIO import StringIO  # byte strings on 2.7, like its files
except ImportError:
    from io import StringIO

TEXT_TYPE = type(u"")


def settled(value):
    """The value, after making the interpreter notice any exception left
    pending by the call that produced it.  Generation 3 does so on its own
    (SystemError); on 2.7 the end of a for loop asks whether an error is
    pending and raises it."""
    for _ in ():
        pass
    return value


def account():
    return pwd.getpwuid(os.geteuid())


def expected_app_data_path():
    folder = os.path.join(account().pw_dir, ".config")
    return folder if os.path.isdir(folder) else None


class HostTestCase(FolderMixin, ChildMixin, unittest.TestCase):
    def setUp(self):
        FolderMixin.setUp(self)
        self.h = e2e_support.load_module()

    def path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
@unittest.skipIf(pwd is None, "no account database module on this platform")
class AccountTest(HostTestCase):

    def test_the_effective_users_name_and_config_folder(self):
        name = self.h.GetUserName()
        self.assertIs(type(name), TEXT_TYPE)
        self.assertEqual(name, account().pw_name)
        path = self.h.GetUserAppDataPath()
        self.assertEqual(path, expected_app_data_path())
        self.assertIs(type(path), TEXT_TYPE if path is not None else type(None))

    def test_environment_variables_do_not_change_the_answers(self):
        fake_home = self.path("home")
        os.makedirs(os.path.join(fake_home, ".config"))
        result = run_child("""
            import hooktracer_x64 as h
            sys.stdout.write("%s|%s\\n" % (h.GetUserName(), h.GetUserAppDataPath()))
        """, extra_env={"USER": "someone_else", "LOGNAME": "someone_else", "HOME": fake_home})
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result),
                         ["%s|%s" % (account().pw_name, expected_app_data_path())])

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                         "changing the effective user needs root")
    def test_follows_the_effective_user(self):
        try:
            other = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no 'nobody' account")
        folder = os.path.join(other.pw_dir, ".config")
        expected = folder if os.path.isdir(folder) else None
        result = run_child("""
            import hooktracer_x64 as h
            os.seteuid(%d)
            try:
                answers = (h.GetUserName(), h.GetUserAppDataPath())
            finally:
                # Back to root before anything may need to read the
                # interpreter's own files.
                os.seteuid(0)
            sys.stdout.write("%%s|%%s\\n" %% answers)
        """ % other.pw_uid)
        self.assertChildOk(result)
        self.assertEqual(self.childLines(result), ["%s|%s" % (other.pw_name, expected)])


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class BufferCountTest(HostTestCase):

    def test_the_count_of_a_file_is_unknown(self):
        # Other objects, closed files and bad arguments are the sweep's.
        with open(self.path("in.txt"), "w") as f:
            self.assertEqual(settled(self.h.GetFileBufferCount(f)), -1)
            self.assertEqual(settled(self.h.WaitForInputWin32(f, [3], 1)), -1)


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class WriteObjectTest(HostTestCase):

    class Thing(object):
        def __str__(self):
            return "as str"

        def __repr__(self):
            return "as repr"

    def test_real_file_and_string_io_raw_and_repr(self):
        with open(self.path("out.txt"), "w") as f:
            self.assertIsNone(self.h.PyFile_WriteObject(self.Thing(), f, 1))
            self.assertIsNone(self.h.PyFile_WriteObject("|", f, 1))
            self.assertIsNone(self.h.PyFile_WriteObject(self.Thing(), f, 0))
            self.assertIsNone(self.h.PyFile_WriteObject("|", f, 0))
            self.assertIsNone(self.h.PyFile_WriteObject(12, f, 0))
        self.assertEqual(self.read("out.txt"), "as str|as repr'|'12")
        s = StringIO()
        self.assertIsNone(self.h.PyFile_WriteObject([1, None], s, 1))
        self.assertEqual(s.getvalue(), "[1, None]")


@unittest.skipIf(e2e_support.REFUSED, e2e_support.SKIP_ON_REFUSED)
class SetEncodingTest(HostTestCase):

    @unittest.skipUnless(PY2, "only Python 2 file objects carry an encoding to set")
    def test_sets_a_real_files_encoding(self):
        with open(self.path("enc.txt"), "w") as f:
            self.assertIsNone(f.encoding)
            self.assertIsNone(self.h.PyFile_SetEncoding(f, "utf-8"))
            self.assertEqual(f.encoding, "utf-8")
            self.assertIsNone(self.h.PyFile_SetEncoding(f, "latin-1"))
            self.assertEqual(f.encoding, "latin-1")
            # The encoding is what print uses for Unicode text.
            print(u"caf\u00e9", file=f)
        with open(self.path("enc.txt"), "rb") as f:
            self.assertEqual(f.read(), b"caf\xe9\n")

    @unittest.skipIf(PY2, "Python 2 has the interpreter function")
    def test_unavailable_on_python_3(self):
        with open(self.path("enc.txt"), "w") as f:
            with self.assertRaises(RuntimeError):
                self.h.PyFile_SetEncoding(f, "utf-8")
        with self.assertRaises(RuntimeError):
            self.h.PyFile_SetEncoding(sys.stdout, "utf-8")

if __name__ == "__main__":
    unittest.main()
