// Process entry of quellmark-core.
#include "core/main.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    // The platform first: on Windows it restricts where libraries load from before any is.
    quellmark::Platform& platform = quellmark::hostPlatform();
    std::vector<std::string> args = quellmark::hostArguments(argc, argv);
    std::vector<char*> ptrs;
    for (auto& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    return quellmark::processMain(static_cast<int>(args.size()), ptrs.data(), platform);
}
