/* A fake interpreter DLL of generation 2: the module-creation entry the
   discovery looks for, and a version text naming this file. */
__declspec(dllexport) void *Py_InitModule4_64(const char *name, void *methods, const char *doc,
                                              void *self, int api_version) {
  (void)name, (void)methods, (void)doc, (void)self, (void)api_version;
  return 0;
}

__declspec(dllexport) const char *Py_GetVersion(void) { return FAKE_PYTHON_VERSION; }
