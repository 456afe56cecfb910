// The station record's fields by name: which hold numbers or text, their ranges and sizes, so
// that a front end walks the record instead of writing its fields out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kirva.h"

namespace kirva_recording {

// Fields that hold doubles, in declaration order (sample_rate excepted: it describes the sound).
struct DoubleField {
    const char* name;
    double KirvaFileInfo::*member;
};

// Whole-number fields that a station chunk stores in 16 bits.
struct IntField {
    const char* name;
    int32_t KirvaFileInfo::*member;
    int min, max;
};

// Text fields: NUL-terminated char arrays of `size` bytes, terminator included.
struct TextField {
    const char* name;
    size_t offset;
    size_t size;

    char* in(KirvaFileInfo& info) const { return reinterpret_cast<char*>(&info) + offset; }
    const char* in(const KirvaFileInfo& info) const {
        return reinterpret_cast<const char*>(&info) + offset;
    }
    // The text up to its terminator (or the whole array without one).
    std::string_view text(const KirvaFileInfo& info) const;
};

std::span<const DoubleField> double_fields();
std::span<const IntField> int_fields();
std::span<const TextField> text_fields();

// Keys that follow from the frames, the marks or the file itself rather than from the station.
bool is_derived_key(std::string_view key);

}  // namespace kirva_recording
