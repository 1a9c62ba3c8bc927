/*
 * Reads a camera's event counts; one with no entry gets zeros, and none is added.
 */
#include "stream_epochs.hpp"

namespace Kelvora {

StreamEpochs::Mark StreamEpochs::mark(const KelvoraTOFCamera* camera) const {
    auto it = marks_.find(camera);
    return it == marks_.end() ? Mark{} : it->second;
}

StreamEpochs& streamEpochs() {
    static StreamEpochs record;
    return record;
}

}  // namespace Kelvora
