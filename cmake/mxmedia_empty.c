/* The shared library's code comes from the five static libraries. */
typedef int mx_translation_unit_is_not_empty;
