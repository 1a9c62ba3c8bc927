// Helpers over the Linux i2c-dev interface: finding a bus by number or by
// adapter name, opening its adapter node, and the adapter requests. The five
// C functions are exported from the library under fixed names for other
// programs; they reach the system through the process seam. The internal
// routines take the seam of their caller (the CSI transport passes its own).
//
// Every routine reports problems as a message on the standard error stream
// and returns a negative number.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#define KELVORA_C_EXPORT __attribute__((visibility("default")))

extern "C" {
// Formats "/dev/i2c-<bus>" into `filename` (at most `size` bytes) and opens it
// read-write: the descriptor, or a negative value. Quiet when `quiet` != 0.
KELVORA_C_EXPORT int i2c_open_i2c_dev(int i2cbus, char* filename, size_t size, int quiet);
// Adapter functionality mask into *funcs: 0, or minus the error number.
KELVORA_C_EXPORT int i2c_get_functionality(int file, unsigned long* funcs);
// Chip address for later transfers (forced when `force` != 0): 0 or -errno.
KELVORA_C_EXPORT int i2c_set_slave_addr(int file, int address, int force);
// Adapter time-out in units of 10 ms, 3 when `timeout` is 0: 0 or -errno.
KELVORA_C_EXPORT int i2c_set_adapter_timeout(int file, int timeout);
// Adapter retries, 2 when `retries` is 0: 0 or -errno.
KELVORA_C_EXPORT int i2c_set_adapter_retries(int file, int retries);
}

namespace Kelvora {

class SystemSeam;

// One adapter of the bus list gathered for a lookup by name.
struct I2cAdapter {
    int nr;            // N of /dev/i2c-N
    std::string name;  // the adapter's name
};

int openI2cDev(SystemSeam& seam, int i2cbus, char* filename, size_t size, int quiet);
int getI2cFunctionality(SystemSeam& seam, int file, unsigned long* funcs);
int setI2cSlaveAddr(SystemSeam& seam, int file, int address, int force);
int setI2cAdapterTimeout(SystemSeam& seam, int file, int timeout);
int setI2cAdapterRetries(SystemSeam& seam, int file, int retries);

// Gathers the adapters from /proc/bus/i2c, else from the i2c-dev class of the
// mounted sysfs: 0, or -ENOMEM (the list is then cleared). Prints only the
// read errors of name files.
int gatherI2cAdapters(SystemSeam& seam, std::vector<I2cAdapter>& adapters);

// The bus named by `text`, a number in C notation (0x hexadecimal, leading 0
// octal) or else an adapter name: the bus number, or -1 (no such bus), -2
// (out of range, out of memory) or -4 (name not unique).
int lookupI2cBus(SystemSeam& seam, const char* text);

// The 7-bit chip address in `text` (C notation): the address, -1 when `text`
// is not a number, -2 when it lies outside 0x03 to 0x77.
int parseChipAddress(const char* text);

}  // namespace Kelvora
