// Heap allocation with one process-wide, replaceable out-of-memory handler.
#pragma once

#include <cstddef>

#include "kirva.h"

typedef KirvaErrorOOMHandler MemOomHandler;

void* mem_alloc(size_t size);
void* mem_alloc0(size_t size);
void* mem_realloc(void* p, size_t size);
MemOomHandler mem_get_oom_handler();
void mem_set_oom_handler(MemOomHandler handler);
