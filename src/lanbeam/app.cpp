#include "lanbeam/app.h"

#include "lanbeam/console.h"

namespace lanbeam {

// Placeholder until the command table lands.
int runMain(std::vector<std::string>) {
    printOut("lanbeam " LANBEAM_VERSION "\n");
    return 0;
}

}  // namespace lanbeam
