// A stand-in for a program kv_scanner, kv_server or kv_tray starts (the markup
// tool, or the page loader in tests that need no real page). It appends its
// arguments, joined by spaces, as one line to "<its file name>.calls" in the
// working directory and ends with the exit code KV_FAKE_EXIT names (0 without
// it). Started with "scn" while KV_FAKE_HANG is set, it waits until it is
// killed instead, like a page that never finishes, and leaves its process id
// in "<its file name>.pid".
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char *argv[])
{
    std::string name = argv[0];
    const std::string::size_type slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    {
        std::ofstream calls(name + ".calls", std::ios::app);
        for (int i = 1; i < argc; ++i)
            calls << (i > 1 ? " " : "") << argv[i];
        calls << '\n';
    }
    const char *hang = std::getenv("KV_FAKE_HANG");
    if (argc > 1 && std::strcmp(argv[1], "scn") == 0 && hang && *hang) {
        std::ofstream(name + ".pid") << getpid() << '\n';
        for (;;)
            pause();
    }
    const char *exitCode = std::getenv("KV_FAKE_EXIT");
    return exitCode && *exitCode ? std::atoi(exitCode) : 0;
}
