// The program links this framework but calls nothing of it.
extern "C" __attribute__((visibility("default"))) const char* Brelm_version()
{
    return "1.0";
}
