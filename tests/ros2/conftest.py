"""DDS on 127.0.0.1 only: loopback marked multicast-capable (it is not on
every machine, and Cyclone discovers nothing without it), a domain of this
process's own so that other tests on the machine stay apart."""

import os

import pytest

# A frame's samples come as a burst of fragments (a megabyte with points):
# the default receive buffer of a socket (about 200 KB) drops some of them.
LOOPBACK = ('<CycloneDDS><Domain><General><Interfaces>'
            '<NetworkInterface name="lo" multicast="true"/>'
            '</Interfaces></General>'
            '<Internal><SocketReceiveBufferSize min="default" max="4MB"/></Internal>'
            '</Domain></CycloneDDS>')


@pytest.fixture(scope="session")
def dds_domain():
    domain = 150 + os.getpid() % 80
    os.environ["CYCLONEDDS_URI"] = LOOPBACK
    os.environ["ROS_DOMAIN_ID"] = str(domain)
    return domain
