"""Records one frame of the virtual camera to a take and publishes the same
frame over DDS with the recorder's stamp, once every reader has matched.

    python publish_recorded_frame.py TAKE NAMESPACE DOMAIN
"""

import sys
import time

import kelvora
from kelvora import _dds
from kelvora.mcap_io import TakeWriter

take, name_space, domain = sys.argv[1], sys.argv[2], int(sys.argv[3])
with kelvora.Camera() as cam:
    frame = cam.read()
with TakeWriter(take, compression="none") as writer:
    writer.write(frame)
publisher = _dds.Publisher(name_space, domain=domain)
end = time.monotonic() + 15
while publisher.subscribers < 4 and time.monotonic() < end:
    time.sleep(0.01)
assert publisher.publish_depth(frame.depth, frame.amplitude, frame.confidence,
                               frame.timestamp_ms * 1_000_000)
time.sleep(1.0)  # the samples reach the readers before the writers go
