/* A fake interpreter DLL of generation 3: the module-creation entry the
   discovery looks for, and a version text naming this file. */
__declspec(dllexport) void *PyModule_Create2(void *definition, int api_version) {
  (void)definition, (void)api_version;
  return 0;
}

__declspec(dllexport) const char *Py_GetVersion(void) { return FAKE_PYTHON_VERSION; }
