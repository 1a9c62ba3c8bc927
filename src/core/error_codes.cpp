/*
 * Turns status codes into fixed text; the strings are literals, so nobody frees them, and a code
 * without its own case, KelvoraUnkownError included, reads "Unknown error".
 */
#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

const char* to_str(TofErrorCode code) {
    switch (code) {
        case KelvoraSuccess: return "Success";
        case KelvoraInvalidParameter: return "Invalid parameter";
        case KelvoraNoCache: return "No cache";
        case KelvoraUnkownDevice: return "Unkown device";
        case KelvoraNotImplemented: return "Not implemented";
        case KelvoraSkipFrame: return "Skip frame";
        case KelvoraSystemError: return "System error";
        default: return "Unknown error";
    }
}

}  // namespace Kelvora
