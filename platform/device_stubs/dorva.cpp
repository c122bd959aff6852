#include "platform/profile.h"

extern "C" {
int isVeskUser(int) {
    return 0;
}
int setCategory(int, const char*) {
    return 0;
}
}
