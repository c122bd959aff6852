// Marks what libvesk_filemanager exports. The library is built with hidden
// visibility and a version script; for a program that includes these headers
// the mark changes nothing.
#pragma once

#define VESK_EXPORT __attribute__((visibility("default")))
