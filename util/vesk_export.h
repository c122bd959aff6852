#pragma once

// The library is built with hidden visibility; only what the daemon links
// against is marked with this.
#define VESK_EXPORT __attribute__((visibility("default")))
// A member of an exported class that stays inside the library.
#define VESK_INTERNAL __attribute__((visibility("hidden")))
