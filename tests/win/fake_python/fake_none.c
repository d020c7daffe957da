/* A DLL named like the interpreter that exports none of the module-creation
   entries: the discovery passes it over. */
__declspec(dllexport) const char *Py_GetVersion(void) { return FAKE_PYTHON_VERSION; }
