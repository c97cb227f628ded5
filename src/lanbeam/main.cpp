// lanbeam: share a local port on a public HTTPS link.
#include "lanbeam/app.h"
#include "lanbeam/platform/platform.h"

int main(int argc, char** argv) {
    return lanbeam::runMain(lanbeam::platform::startup(argc, argv));
}
