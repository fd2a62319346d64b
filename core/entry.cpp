// Process entry of quellmark-core.
#include "core/main.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    return quellmark::processMain(argc, argv, quellmark::hostPlatform());
}
