/*
 * Keeps one flat list of loans keyed by buffer address: lending adds or overwrites an entry,
 * giving back or forgetting a camera removes entries, and the lookups answer null for an unlisted
 * address.
 */
#include "lent_frames.hpp"

#include <algorithm>

namespace Kelvora {

namespace {

// The loan of `buffer` in `loans` (const or not), or null.
template <typename Loans>
auto* loanOf(Loans& loans, const KelvoraFrameBuffer* buffer) {
    auto it = std::find_if(loans.begin(), loans.end(),
                           [buffer](const auto& loan) { return loan.buffer == buffer; });
    return it == loans.end() ? nullptr : &*it;
}

}  // namespace

void LentFrames::lend(const KelvoraTOFCamera* camera, KelvoraFrameBuffer* buffer) {
    // The dynamic class is read here, while the buffer is alive; later lookups only compare
    // addresses.
    const Loan loan{buffer, camera, &typeid(*buffer)};
    // An address lent again overwrites its entry, so each address has at most one loan.
    if (auto* known = loanOf(loans_, buffer))
        *known = loan;
    else
        loans_.push_back(loan);
}

void LentFrames::giveBack(const KelvoraFrameBuffer* buffer) {
    // The last loan fills the gap, so order is not kept; an unknown buffer changes nothing.
    if (auto* loan = loanOf(loans_, buffer)) {
        *loan = loans_.back();
        loans_.pop_back();
    }
}

void LentFrames::forgetCamera(const KelvoraTOFCamera* camera) {
    loans_.erase(std::remove_if(loans_.begin(), loans_.end(),
                                [camera](const Loan& loan) { return loan.camera == camera; }),
                 loans_.end());
}

const std::type_info* LentFrames::lentClass(const KelvoraFrameBuffer* buffer) const {
    const auto* loan = loanOf(loans_, buffer);
    return loan ? loan->buffer_class : nullptr;
}

const KelvoraTOFCamera* LentFrames::lender(const KelvoraFrameBuffer* buffer) const {
    const auto* loan = loanOf(loans_, buffer);
    return loan ? loan->camera : nullptr;
}

LentFrames& lentFrames() {
    static LentFrames record;
    return record;
}

}  // namespace Kelvora
