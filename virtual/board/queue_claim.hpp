// Which program owns a virtual video node's buffer queue, machine-wide.
//
// On a real board two programs that open /dev/video0 share one driver, and
// vb2 lets one open file own the queue: a buffer request (or a format change
// while buffers exist) from any other gets EBUSY. Every program that uses the
// virtual camera simulates the board on its own, so the ownership is kept
// outside all of them: a claim is an abstract Unix socket bound to the
// node's name, which the kernel frees when its holder closes it or exits,
// however it ends. A child made by fork() gives up the claims it inherited:
// they stay with the parent, whose camera holds the queue. Boards share
// claims only within one scope (see virtualQueueScope), so test runs side
// by side stay apart.
#pragma once

#include <memory>
#include <string>

namespace Kelvora::Virtual {

class QueueClaim {
public:
    // The claim on `name` for this holder; null when another holds it.
    static std::unique_ptr<QueueClaim> take(const std::string& name);
    // Whether a holder other than the caller holds the claim on `name`.
    static bool heldElsewhere(const std::string& name);

    ~QueueClaim();
    QueueClaim(const QueueClaim&) = delete;
    QueueClaim& operator=(const QueueClaim&) = delete;

private:
    explicit QueueClaim(int fd);
    // In a child after fork(): closes every inherited claim.
    static void dropInheritedClaims();
    int fd_;
};

// The scope of the boards KELVORA_VIRTUAL_CAMERA makes: the user and
// KELVORA_VIRTUAL_MACHINE (unset: one scope for all of the user's programs).
std::string virtualQueueScope();

}  // namespace Kelvora::Virtual
