#include "lent_frames.hpp"

namespace Kelvora {

void LentFrames::lend(const KelvoraTOFCamera* camera, KelvoraFrameBuffer* buffer) {
    loans_[buffer] = Loan{camera, &typeid(*buffer)};
}

void LentFrames::giveBack(const KelvoraFrameBuffer* buffer) {
    loans_.erase(buffer);
}

void LentFrames::forgetCamera(const KelvoraTOFCamera* camera) {
    for (auto it = loans_.begin(); it != loans_.end();) {
        if (it->second.camera == camera)
            it = loans_.erase(it);
        else
            ++it;
    }
}

const std::type_info* LentFrames::lentClass(const KelvoraFrameBuffer* buffer) const {
    auto it = loans_.find(buffer);
    return it == loans_.end() ? nullptr : it->second.buffer_class;
}

const KelvoraTOFCamera* LentFrames::lender(const KelvoraFrameBuffer* buffer) const {
    auto it = loans_.find(buffer);
    return it == loans_.end() ? nullptr : it->second.camera;
}

LentFrames& lentFrames() {
    static LentFrames record;
    return record;
}

}  // namespace Kelvora
