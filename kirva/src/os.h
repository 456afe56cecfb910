// Paths with both kinds of separator, drive prefixes and UNC shares.
#pragma once

#include <cstddef>
#include <cstdint>

char* os_build_path(const char* first_component, ...) __attribute__((sentinel));
int os_is_path_absolute(const char* path);
const char* os_filename(const char* path);
char* os_basename(const char* path);
char* os_dirname(const char* path);
size_t os_name_max(const char* path);
int os_chmod(const char* path, uint16_t mode);
int os_remove(const char* path);
