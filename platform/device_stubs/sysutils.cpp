// libsysutils is loaded with the library though nothing of it is called.
extern "C" int vesk_stub_sysutils_present(void) {
    return 1;
}
