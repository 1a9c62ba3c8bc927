// SPDX-License-Identifier: GPL-2.0
/*
 * An I2C adapter for the real-kernel test stage: the camera module's command
 * channel as the library sees it. It offers plain I2C transfers (which
 * i2c-stub does not), answers only at the module's address 0x0c, and keeps
 * the last message written there, which a read at that address returns, so
 * a test can check the bytes the library sent through i2c-dev.
 */
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#define KELVORA_MODULE_ADDRESS 0x0c
#define KELVORA_LAST_MAX 32

static DEFINE_MUTEX(last_lock);
static u8 last_write[KELVORA_LAST_MAX];
static u16 last_len;
static unsigned int writes;
module_param(writes, uint, 0444);
MODULE_PARM_DESC(writes, "messages written to address 0x0c so far");

static int kelvora_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	int i;

	for (i = 0; i < num; i++)
		if (msgs[i].addr != KELVORA_MODULE_ADDRESS || (msgs[i].flags & I2C_M_TEN))
			return -ENXIO;
	mutex_lock(&last_lock);
	for (i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];

		if (m->flags & I2C_M_RD) {
			memset(m->buf, 0, m->len);
			memcpy(m->buf, last_write, min_t(u16, m->len, last_len));
		} else {
			last_len = min_t(u16, m->len, KELVORA_LAST_MAX);
			memcpy(last_write, m->buf, last_len);
			writes++;
		}
	}
	mutex_unlock(&last_lock);
	return num;
}

static u32 kelvora_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
}

static const struct i2c_algorithm kelvora_algorithm = {
	.master_xfer = kelvora_xfer,
	.functionality = kelvora_functionality,
};

static struct i2c_adapter kelvora_adapter = {
	.owner = THIS_MODULE,
	.class = I2C_CLASS_HWMON,
	.algo = &kelvora_algorithm,
	.name = "kelvora test adapter",
};

static int __init kelvora_adapter_init(void)
{
	return i2c_add_adapter(&kelvora_adapter);
}

static void __exit kelvora_adapter_exit(void)
{
	i2c_del_adapter(&kelvora_adapter);
}

module_init(kelvora_adapter_init);
module_exit(kelvora_adapter_exit);
MODULE_DESCRIPTION("I2C adapter answering at the camera module's address, for tests");
MODULE_LICENSE("GPL");
