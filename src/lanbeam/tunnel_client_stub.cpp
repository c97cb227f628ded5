// Stand-in until the tunnel client lands.
#include "lanbeam/console.h"
#include "lanbeam/tunnel_client.h"

namespace lanbeam {

int runTunnel(const TunnelOptions&) {
    logMessage("the tunnel client is not built yet");
    return 1;
}

}  // namespace lanbeam
