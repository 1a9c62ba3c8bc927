/*
 * Opens the depth SDK's shared library and looks up its nine entry points, handing back an object
 * only when every lookup succeeded. That object holds the loaded library together with the
 * function pointers into it, so a caller who gets one need not test the pointers. On failure the
 * result is null and, if the caller passed `error`, a text saying why.
 */
#include "device/depth_sdk.hpp"

#include <algorithm>

namespace Kelvora {

namespace {

template <typename Fn>
void resolve(const SharedLibrary& library, const char* name, Fn* out, std::string* missing) {
    *out = reinterpret_cast<Fn>(library.symbol(name));
    // Keeps only the first name that fails; later lookups still run and leave null in their own
    // slots.
    if (!*out && missing->empty()) *missing = name;
}

}  // namespace

bool DepthSdkFunctions::complete() const {
    return create && init && set_config && set_cali_data && start && destroy && get_phase_image &&
           is_single_freq && set_single_freq;
}

std::unique_ptr<DepthSdkLibrary> DepthSdkLibrary::load(std::string* error) {
    std::unique_ptr<DepthSdkLibrary> sdk(new DepthSdkLibrary());
    std::string why;
    sdk->library_ = SharedLibrary::load(kDepthSdkLibrary, &why);
    if (!sdk->library_.valid()) {
        // The loader's text may span lines; the caller prints one.
        std::replace(why.begin(), why.end(), '\n', ' ');
        if (error) *error = why;
        return nullptr;
    }
    DepthSdkFunctions& f = sdk->functions_;
    std::string missing;
    resolve(sdk->library_, "SiSDKCreate", &f.create, &missing);
    resolve(sdk->library_, "SiSDKInit", &f.init, &missing);
    resolve(sdk->library_, "SiSDKSetConfig", &f.set_config, &missing);
    resolve(sdk->library_, "SiSDKSetCaliData", &f.set_cali_data, &missing);
    resolve(sdk->library_, "SiSDKStart", &f.start, &missing);
    resolve(sdk->library_, "SiSDKDestroy", &f.destroy, &missing);
    resolve(sdk->library_, "SiSDKGetPhaseImage", &f.get_phase_image, &missing);
    resolve(sdk->library_, "SiSDKIsSingleFreq", &f.is_single_freq, &missing);
    resolve(sdk->library_, "SiSDKSetSingleFreq", &f.set_single_freq, &missing);
    // The lookups above cover the same nine pointers that complete() tests, so `missing` holds a
    // name whenever this branch is taken.
    if (!f.complete()) {
        if (error) *error = "function " + missing + " not found";
        return nullptr;
    }
    return sdk;
}

}  // namespace Kelvora
