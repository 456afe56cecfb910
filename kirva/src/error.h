// Error records: a code and an owned message.  The first error stored in a slot wins.
#pragma once

#include "kirva.h"

typedef KirvaError Error;

// The record that stands in for every error that cannot be allocated; never freed.
extern Error oom_error;

void error_set(Error** error, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void error_set_from_errno(Error** error, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void error_set_oom(Error** error);
void error_free(Error* error);
void error_free_nullify(Error** error);
