/*
** Code object file names: which of a module's "__file__" and a code object's
** co_filename names the source, and the stable names of notebook cells.  The
** name tests and the choice itself are pure (pathops_pure.cpp); this file
** reads the interpreter objects.
*/
#include "breakpoints/conames.h"

#include <stdlib.h>
#include <string.h>

#include "binding/xpy_objects.h"
#include "core/tracer_core.h"
#include "diag/dprintf.h"

static const char string_pseudo_name[] = "<string>";
static const char too_long_name[] = "<filename too long>";

int is_special_code_filename(PyObject *obj) {
  if (!obj) return 0;
  const char *name = string_as_utf8(obj);
  if (!name || is_frozen_importlib_name(name)) return 0;
  if (is_shell_url(name)) return 1;
  return is_pseudo_name(name) && !is_ipython_input_name(name);
}

int prefer_module_file(const char *module_file, const char *code_file) {
  path_probe probe = {plat_file_names_fold_case(), plat_readable, plat_file_status_of};
  return prefer_module_file_probed(module_file, code_file, &probe);
}

/* The text of obj when its type is exactly the interpreter's text string
   type; subclasses may compute anything. */
static const char *exact_string_text(PyObject *obj) {
  PyObject *text_type = text_string_type();
  if (!obj || !text_type || XPy_TYPE(obj) != text_type) return 0;
  return string_as_utf8(obj);
}

const char *get_relative_path(conames_registry *reg, PyObject *globals, PyObject *co_filename) {
  DPRINTF(0x02, "get_relative_path(globals = %p, co_filename = %s)\n", (void *)globals,
          DPRINTF_OBJ(co_filename));

  const char *module_file = 0;
  if (globals && reg->file_attr_name && XPy_IsInstance(globals, xpy.PyDict_Type)) {
    /* Borrowed, and a missing key raises nothing. */
    module_file = exact_string_text(xpy.PyDict_GetItem(globals, reg->file_attr_name));
  }

  const char *code_file = exact_string_text(co_filename);
  const char *result;
  if (code_file && strcmp(code_file, string_pseudo_name) == 0) {
    result = string_pseudo_name;
  } else if (prefer_module_file(module_file, code_file)) {
    result = module_file;
  } else {
    result = code_file ? code_file : string_pseudo_name;
  }

  if (strlen(result) > PATH_MAX_CHARS) {
    DPRINTF(0x02, "FAILURE: File name too long: %s\n", result);
    result = too_long_name;
  }
  strcpy(reg->filename_buffer, result);
  strip_compiled_suffix(reg->filename_buffer);
  return reg->filename_buffer;
}

const char *resolve_ipython_name(conames_registry *reg, const char *name) {
  if (!reg->path_context || !name) return 0;
  hash_table *cells = &reg->path_context->fullpath_cache;
  hash_entry *entry = hash_find(cells, name);
  if (entry) return (const char *)hash_get_value(entry);

  char *copy = shorten_ipython_name(name);
  if (!copy) return 0;
  int is_new = 0;
  entry = hash_create(cells, name, &is_new);
  if (!entry) {
    free(copy);
    return 0;
  }
  hash_set_value(entry, copy);
  DPRINTF(0x02, "resolved %s to %s\n", name, copy);
  return copy;
}
