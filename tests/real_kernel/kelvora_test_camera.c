// SPDX-License-Identifier: GPL-2.0
/*
 * A camera module and capture path for the real-kernel test stage, modelled
 * on each board's own capture graph, so that the library's route for that
 * board meets the kernel's V4L2, media-controller, sub-device and i2c-dev
 * code with frames whose depth is known.
 *
 * One board per load (module parameter "board"):
 *   jetson-nano, jetson   a capture node named "vi-output, kelvora-quadrinet
 *                         <bus>-000c" and no media graph; with node_controls
 *                         the node itself offers the sensor's controls, as
 *                         a Jetson's video-input driver does. Jetson rows
 *                         come shifted by 4 in 960-byte blocks.
 *   raspberry-pi          sensor "kelvora-quadrinet <bus>-000c" feeding
 *                         "csi-capture-image": rows padded to 512 bytes.
 *   raspberry-pi-5        sensor -> "csi2" (five pads) -> pad 4 to
 *                         "rp1-cfe-csi2_ch0", a link that starts disabled
 *                         (stream-on fails until it is enabled), packed
 *                         12-bit rows (Y12P) padded to 16 bytes.
 *   radxa-rock            "rockchip-csi2-dphy1" (listed before the sensor)
 *                         and sensor "m00_b_kelvora-quadrinet <bus>-000c"
 *                         feeding a multi-planar node "stream_mipi_id0".
 *
 * The sensor: 240 x 180 12-bit samples, four phase frames per measurement
 * delivered back to back, a measurement every 1/fps s. Pixel (x, y) sees the
 * distance depth_mm + 4 x + 2 y millimetres with amplitude 840 counts; the
 * samples are laid out as the library's virtual sensor lays them out (signed
 * 11-bit counts in the low bits, phases ordered by modulation frequency).
 * The private range control 0x00981901 (0: 37.5 MHz, 1: 75 MHz) selects the
 * frequency the next measurement is rendered at; the exposure control is
 * stored and read back. The module's I2C bus (an adapter of ours) answers
 * at 0x0c and takes the frame-rate command 0x0633 (a 32-bit big-endian
 * rate), which changes the measurement period; "rate_commands" and "fps"
 * show what arrived, and VIDIOC_G_PARM on the capture node the period. With
 * sensor=vga the module is the 640 x 480 sensor instead (its frames blank),
 * whose frame rate the library sets over I2C.
 */
#include <linux/delay.h>
#include <linux/fixp-arith.h>
#include <linux/i2c.h>
#include <linux/kthread.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/vmalloc.h>
#include <media/media-device.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-device.h>
#include <media/v4l2-event.h>
#include <media/v4l2-ioctl.h>
#include <media/v4l2-subdev.h>
#include <media/videobuf2-v4l2.h>
#include <media/videobuf2-vmalloc.h>

#ifndef V4L2_PIX_FMT_Y12P
#define V4L2_PIX_FMT_Y12P v4l2_fourcc('Y', '1', '2', 'P')
#endif

#define KVT_WIDTH 240
#define KVT_HEIGHT 180
/* The 640 x 480 sensor's image size, what its sub-device reports at first. */
#define KVT_VGA_WIDTH 640
#define KVT_VGA_HEIGHT 480
#define KVT_PHASES 4
#define KVT_ADDRESS 0x0c
#define KVT_CMD_FRAME_RATE 0x0633
#define KVT_CID_RANGE 0x00981901
/* Amplitude of every pixel in sample counts (the virtual sensor's 1200 x 0.7). */
#define KVT_AMPLITUDE 840
/* Phase in units of 1/KVT_TURN of a turn (fixp_sin32_rad's limit is 2^18). */
#define KVT_TURN 259200u
#define KVT_SPEED_OF_LIGHT_MM 299792458000ULL
#define KVT_MAX_FPS 240
/* Shortest idle time between two measurements: beyond the 5 ms gap rule. */
#define KVT_IDLE_NS (8 * NSEC_PER_MSEC)

static char *board = "raspberry-pi";
module_param(board, charp, 0444);
MODULE_PARM_DESC(board, "jetson-nano, jetson, raspberry-pi, raspberry-pi-5 or radxa-rock");
static unsigned int depth_mm = 1000;
module_param(depth_mm, uint, 0444);
MODULE_PARM_DESC(depth_mm, "distance of pixel (0, 0) in millimetres");
static unsigned int fps = 30;
module_param(fps, uint, 0444);
MODULE_PARM_DESC(fps, "measurements per second (the frame-rate command changes it)");
static bool node_controls;
module_param(node_controls, bool, 0444);
MODULE_PARM_DESC(node_controls, "Jetson boards: the capture node offers the sensor's controls");
static char *sensor = "hqvga";
module_param(sensor, charp, 0444);
MODULE_PARM_DESC(sensor, "hqvga (240 x 180, the known scene) or vga (640 x 480, frames left blank)");
static unsigned int rate_commands;
module_param(rate_commands, uint, 0444);
MODULE_PARM_DESC(rate_commands, "frame-rate commands received at 0x0c");

enum kvt_layout { KVT_Y12, KVT_Y12P, KVT_JETSON };

struct kvt_board {
	const char *name;
	/* Receiver sub-device registered before the sensor (NULL: none). */
	const char *receiver;
	unsigned int receiver_pads;   /* pad 0 sink, the others sources */
	unsigned int receiver_source; /* the source pad linked to the node */
	bool link_enabled;            /* the receiver-to-node link at load */
	/* Sensor entity name before "kelvora-quadrinet"; NULL: no media graph. */
	const char *sensor_prefix;
	const char *node; /* NULL: the Jetson's vi-output name */
	bool mplane;
	u32 pixelformat;
	enum kvt_layout layout;
	u32 stride_align;
};

static const struct kvt_board kvt_boards[] = {
	{ "jetson-nano", NULL, 0, 0, true, NULL, NULL, false, V4L2_PIX_FMT_Y12, KVT_Y12, 1 },
	{ "jetson", NULL, 0, 0, true, NULL, NULL, false, V4L2_PIX_FMT_Y12, KVT_JETSON, 1 },
	{ "raspberry-pi", NULL, 0, 0, true, "", "csi-capture-image", false, V4L2_PIX_FMT_Y12,
	  KVT_Y12, 128 },
	{ "raspberry-pi-5", "csi2", 5, 4, false, "", "rp1-cfe-csi2_ch0", false, V4L2_PIX_FMT_Y12P,
	  KVT_Y12P, 16 },
	{ "radxa-rock", "rockchip-csi2-dphy1", 2, 1, true, "m00_b_", "stream_mipi_id0", true,
	  V4L2_PIX_FMT_Y12, KVT_Y12, 16 },
};

struct kvt_buffer {
	struct vb2_v4l2_buffer vb;
	struct list_head list;
};

struct kvt_camera {
	const struct kvt_board *board;
	struct i2c_adapter adapter;
	struct media_device mdev;
	struct v4l2_device v4l2_dev;
	struct v4l2_subdev sensor;
	struct media_pad sensor_pad;
	struct v4l2_subdev receiver;
	struct media_pad receiver_pads[5];
	struct v4l2_ctrl_handler ctrls;
	struct v4l2_ctrl *range;
	struct video_device vdev;
	struct media_pad node_pad;
	struct vb2_queue queue;
	struct mutex lock; /* the node's requests and the queue */
	spinlock_t slock;  /* the list of queued buffers */
	struct list_head queued;
	struct task_struct *thread;
	u32 width, height; /* of one sensor frame */
	u32 bytesperline;
	u32 sizeimage;
	u8 *frames[KVT_PHASES]; /* one measurement, rendered in the node's layout */
	int rendered_range;     /* control value the frames hold, -1: none */
	int range_value;
	u32 sequence;
	bool media_ready; /* media_device_init done */
	bool v4l2_ready;  /* v4l2_device_register done */
};

static struct kvt_camera *kvt;

/* ------------------------------------------------------------ rendering */

/* Rounds v x amplitude / 2^31 to the nearest integer, halves away from 0. */
static int kvt_scale(s32 v, int amplitude)
{
	s64 t = (s64)v * amplitude;
	u64 a = t < 0 ? -t : t;
	int r = (int)((a + (1ULL << 30)) >> 31);

	return t < 0 ? -r : r;
}

static u16 kvt_word(int count)
{
	return (u16)(clamp(count, -1024, 1023) & 0x7ff);
}

/*
 * The four sample words of one pixel at distance `mm`. At 37.5 MHz S2 - S0 =
 * A sin(phase) and S3 - S1 = A cos(phase); at 75 MHz S1 - S3 = A sin and
 * S2 - S0 = A cos.
 */
static void kvt_pixel(u32 mm, bool high_freq, u16 words[KVT_PHASES])
{
	const u64 freq = high_freq ? 75000000ULL : 37500000ULL;
	u32 phase = (u32)(div64_u64((u64)mm * 2 * freq * KVT_TURN, KVT_SPEED_OF_LIGHT_MM) %
			  KVT_TURN);
	int s = kvt_scale(fixp_sin32_rad(phase, KVT_TURN), KVT_AMPLITUDE / 2);
	int c = kvt_scale(fixp_cos32_rad(phase, KVT_TURN), KVT_AMPLITUDE / 2);

	if (high_freq) {
		words[0] = kvt_word(-c);
		words[1] = kvt_word(s);
		words[2] = kvt_word(c);
		words[3] = kvt_word(-s);
	} else {
		words[0] = kvt_word(-s);
		words[1] = kvt_word(-c);
		words[2] = kvt_word(s);
		words[3] = kvt_word(c);
	}
}

/* Where byte `offset` of the plain row stream lands in a Jetson buffer. */
static size_t kvt_jetson_offset(size_t offset)
{
	size_t base = offset - offset % 960, in = offset % 960;

	if (in >= 448 && in < 480)
		return base + in + 448;
	if (in >= 480 && in < 928)
		return base + in - 32;
	return offset;
}

static void kvt_put_word(u8 *dst, size_t at, u16 word)
{
	memcpy(dst + at, &word, sizeof(word));
}

static void kvt_render(struct kvt_camera *cam, int range_value)
{
	const enum kvt_layout layout = cam->board->layout;
	u16 words[KVT_PHASES], prev[KVT_PHASES] = { 0 };
	unsigned int x, y, k;

	for (k = 0; k < KVT_PHASES; k++)
		memset(cam->frames[k], 0, cam->sizeimage);
	cam->rendered_range = range_value;
	if (cam->width != KVT_WIDTH)
		return;
	for (y = 0; y < KVT_HEIGHT; y++) {
		size_t row = (size_t)y * cam->bytesperline;

		for (x = 0; x < KVT_WIDTH; x++) {
			size_t plain = 2 * ((size_t)y * KVT_WIDTH + x);

			kvt_pixel(depth_mm + 4 * x + 2 * y, range_value == 1, words);
			for (k = 0; k < KVT_PHASES; k++) {
				u8 *f = cam->frames[k];

				switch (layout) {
				case KVT_Y12:
					kvt_put_word(f, row + 2 * x, words[k]);
					break;
				case KVT_JETSON:
					kvt_put_word(f, kvt_jetson_offset(plain), words[k] << 4);
					break;
				case KVT_Y12P:
					/* Two samples in three bytes: high bytes, then nibbles. */
					if (x % 2 == 0)
						break;
					f[row + 3 * (x / 2)] = prev[k] >> 4;
					f[row + 3 * (x / 2) + 1] = words[k] >> 4;
					f[row + 3 * (x / 2) + 2] = (prev[k] & 0xf) | ((words[k] & 0xf) << 4);
					break;
				}
			}
			memcpy(prev, words, sizeof(prev));
		}
	}
}

/* ------------------------------------------------------------ streaming */

static void kvt_deliver(struct kvt_camera *cam, unsigned int phase)
{
	struct kvt_buffer *buf;
	unsigned long flags;

	spin_lock_irqsave(&cam->slock, flags);
	buf = list_first_entry_or_null(&cam->queued, struct kvt_buffer, list);
	if (buf)
		list_del(&buf->list);
	spin_unlock_irqrestore(&cam->slock, flags);
	if (!buf) {
		/* No buffer queued: the frame is lost, as on a real receiver. */
		cam->sequence++;
		return;
	}
	memcpy(vb2_plane_vaddr(&buf->vb.vb2_buf, 0), cam->frames[phase], cam->sizeimage);
	vb2_set_plane_payload(&buf->vb.vb2_buf, 0, cam->sizeimage);
	buf->vb.vb2_buf.timestamp = ktime_get_ns();
	buf->vb.sequence = cam->sequence++;
	buf->vb.field = V4L2_FIELD_NONE;
	vb2_buffer_done(&buf->vb.vb2_buf, VB2_BUF_STATE_DONE);
}

static int kvt_stream(void *data)
{
	struct kvt_camera *cam = data;
	u64 next = ktime_get_ns();

	while (!kthread_should_stop()) {
		int range_value = READ_ONCE(cam->range_value);
		unsigned int rate = clamp(READ_ONCE(fps), 1u, (unsigned int)KVT_MAX_FPS);
		unsigned int k;
		u64 now;

		if (range_value != cam->rendered_range)
			kvt_render(cam, range_value);
		for (k = 0; k < KVT_PHASES; k++)
			kvt_deliver(cam, k);
		next += NSEC_PER_SEC / rate;
		now = ktime_get_ns();
		/*
		 * A late measurement is not made up for with a burst right after
		 * this one: the sensor idles between measurements, which is what
		 * tells one measurement's frames from the next one's. (A guest
		 * stalled by its host would otherwise deliver two bursts back to
		 * back, and frames of both could form one capture.)
		 */
		if (next < now + KVT_IDLE_NS)
			next = now + KVT_IDLE_NS;
		usleep_range(div_u64(next - now, 1000), div_u64(next - now, 1000) + 200);
	}
	return 0;
}

static void kvt_return_buffers(struct kvt_camera *cam, enum vb2_buffer_state state)
{
	struct kvt_buffer *buf, *tmp;
	unsigned long flags;

	spin_lock_irqsave(&cam->slock, flags);
	list_for_each_entry_safe(buf, tmp, &cam->queued, list) {
		list_del(&buf->list);
		vb2_buffer_done(&buf->vb.vb2_buf, state);
	}
	spin_unlock_irqrestore(&cam->slock, flags);
}

static int kvt_queue_setup(struct vb2_queue *q, unsigned int *nbuffers, unsigned int *nplanes,
			   unsigned int sizes[], struct device *alloc_devs[])
{
	struct kvt_camera *cam = vb2_get_drv_priv(q);

	if (*nplanes)
		return *nplanes == 1 && sizes[0] >= cam->sizeimage ? 0 : -EINVAL;
	*nplanes = 1;
	sizes[0] = cam->sizeimage;
	return 0;
}

static int kvt_buf_prepare(struct vb2_buffer *vb)
{
	struct kvt_camera *cam = vb2_get_drv_priv(vb->vb2_queue);

	if (vb2_plane_size(vb, 0) < cam->sizeimage)
		return -EINVAL;
	vb2_set_plane_payload(vb, 0, cam->sizeimage);
	return 0;
}

static void kvt_buf_queue(struct vb2_buffer *vb)
{
	struct kvt_camera *cam = vb2_get_drv_priv(vb->vb2_queue);
	struct kvt_buffer *buf = container_of(to_vb2_v4l2_buffer(vb), struct kvt_buffer, vb);
	unsigned long flags;

	spin_lock_irqsave(&cam->slock, flags);
	list_add_tail(&buf->list, &cam->queued);
	spin_unlock_irqrestore(&cam->slock, flags);
}

/* The board's link from the receiver to the capture node, when it has one. */
static bool kvt_linked(struct kvt_camera *cam)
{
	struct media_link *link;

	if (!cam->board->receiver)
		return true;
	link = media_entity_find_link(&cam->receiver_pads[cam->board->receiver_source],
				      &cam->node_pad);
	return link && (link->flags & MEDIA_LNK_FL_ENABLED);
}

static int kvt_start_streaming(struct vb2_queue *q, unsigned int count)
{
	struct kvt_camera *cam = vb2_get_drv_priv(q);
	int rc = 0;

	if (!kvt_linked(cam)) {
		rc = -EPIPE;
	} else {
		cam->sequence = 0;
		cam->thread = kthread_run(kvt_stream, cam, "kelvora-test-camera");
		if (IS_ERR(cam->thread)) {
			rc = PTR_ERR(cam->thread);
			cam->thread = NULL;
		}
	}
	if (rc)
		kvt_return_buffers(cam, VB2_BUF_STATE_QUEUED);
	return rc;
}

static void kvt_stop_streaming(struct vb2_queue *q)
{
	struct kvt_camera *cam = vb2_get_drv_priv(q);

	if (cam->thread) {
		kthread_stop(cam->thread);
		cam->thread = NULL;
	}
	kvt_return_buffers(cam, VB2_BUF_STATE_ERROR);
}

static const struct vb2_ops kvt_vb2_ops = {
	.queue_setup = kvt_queue_setup,
	.buf_prepare = kvt_buf_prepare,
	.buf_queue = kvt_buf_queue,
	.start_streaming = kvt_start_streaming,
	.stop_streaming = kvt_stop_streaming,
	.wait_prepare = vb2_ops_wait_prepare,
	.wait_finish = vb2_ops_wait_finish,
};

/* ------------------------------------------------------------ capture node */

static int kvt_querycap(struct file *file, void *priv, struct v4l2_capability *cap)
{
	strscpy(cap->driver, "kelvora-test-camera", sizeof(cap->driver));
	strscpy(cap->card, kvt->vdev.name, sizeof(cap->card));
	snprintf(cap->bus_info, sizeof(cap->bus_info), "platform:kelvora-test-camera");
	return 0;
}

static int kvt_enum_fmt(struct file *file, void *priv, struct v4l2_fmtdesc *f)
{
	if (f->index > 0)
		return -EINVAL;
	f->pixelformat = kvt->board->pixelformat;
	return 0;
}

/* The one mode, in the board's format, whatever was asked. */
static void kvt_fill_pix(struct v4l2_pix_format *pix)
{
	pix->width = kvt->width;
	pix->height = kvt->height;
	pix->pixelformat = kvt->board->pixelformat;
	pix->field = V4L2_FIELD_NONE;
	pix->bytesperline = kvt->bytesperline;
	pix->sizeimage = kvt->sizeimage;
	pix->colorspace = V4L2_COLORSPACE_RAW;
	pix->priv = 0;
	pix->flags = 0;
	pix->ycbcr_enc = 0;
	pix->quantization = 0;
	pix->xfer_func = 0;
}

static void kvt_fill_pix_mp(struct v4l2_pix_format_mplane *mp)
{
	memset(mp, 0, sizeof(*mp));
	mp->width = kvt->width;
	mp->height = kvt->height;
	mp->pixelformat = kvt->board->pixelformat;
	mp->field = V4L2_FIELD_NONE;
	mp->colorspace = V4L2_COLORSPACE_RAW;
	mp->num_planes = 1;
	mp->plane_fmt[0].bytesperline = kvt->bytesperline;
	mp->plane_fmt[0].sizeimage = kvt->sizeimage;
}

static int kvt_g_fmt(struct file *file, void *priv, struct v4l2_format *f)
{
	kvt_fill_pix(&f->fmt.pix);
	return 0;
}

static int kvt_s_fmt(struct file *file, void *priv, struct v4l2_format *f)
{
	if (vb2_is_busy(&kvt->queue))
		return -EBUSY;
	kvt_fill_pix(&f->fmt.pix);
	return 0;
}

static int kvt_g_fmt_mp(struct file *file, void *priv, struct v4l2_format *f)
{
	kvt_fill_pix_mp(&f->fmt.pix_mp);
	return 0;
}

static int kvt_s_fmt_mp(struct file *file, void *priv, struct v4l2_format *f)
{
	if (vb2_is_busy(&kvt->queue))
		return -EBUSY;
	kvt_fill_pix_mp(&f->fmt.pix_mp);
	return 0;
}

static int kvt_enum_input(struct file *file, void *priv, struct v4l2_input *inp)
{
	if (inp->index > 0)
		return -EINVAL;
	inp->type = V4L2_INPUT_TYPE_CAMERA;
	strscpy(inp->name, "Camera", sizeof(inp->name));
	return 0;
}

static int kvt_g_input(struct file *file, void *priv, unsigned int *i)
{
	*i = 0;
	return 0;
}

static int kvt_s_input(struct file *file, void *priv, unsigned int i)
{
	return i == 0 ? 0 : -EINVAL;
}

/* The measurement period, which the frame-rate command sets. */
static int kvt_g_parm(struct file *file, void *priv, struct v4l2_streamparm *parm)
{
	if (parm->type != kvt->queue.type)
		return -EINVAL;
	parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
	parm->parm.capture.timeperframe.numerator = 1;
	parm->parm.capture.timeperframe.denominator = READ_ONCE(fps);
	return 0;
}

static const struct v4l2_ioctl_ops kvt_ioctl_ops = {
	.vidioc_querycap = kvt_querycap,
	.vidioc_enum_fmt_vid_cap = kvt_enum_fmt,
	.vidioc_g_fmt_vid_cap = kvt_g_fmt,
	.vidioc_try_fmt_vid_cap = kvt_g_fmt,
	.vidioc_s_fmt_vid_cap = kvt_s_fmt,
	.vidioc_g_fmt_vid_cap_mplane = kvt_g_fmt_mp,
	.vidioc_try_fmt_vid_cap_mplane = kvt_g_fmt_mp,
	.vidioc_s_fmt_vid_cap_mplane = kvt_s_fmt_mp,
	.vidioc_enum_input = kvt_enum_input,
	.vidioc_g_input = kvt_g_input,
	.vidioc_s_input = kvt_s_input,
	.vidioc_g_parm = kvt_g_parm,
	.vidioc_reqbufs = vb2_ioctl_reqbufs,
	.vidioc_create_bufs = vb2_ioctl_create_bufs,
	.vidioc_prepare_buf = vb2_ioctl_prepare_buf,
	.vidioc_querybuf = vb2_ioctl_querybuf,
	.vidioc_qbuf = vb2_ioctl_qbuf,
	.vidioc_dqbuf = vb2_ioctl_dqbuf,
	.vidioc_expbuf = vb2_ioctl_expbuf,
	.vidioc_streamon = vb2_ioctl_streamon,
	.vidioc_streamoff = vb2_ioctl_streamoff,
	.vidioc_log_status = v4l2_ctrl_log_status,
	.vidioc_subscribe_event = v4l2_ctrl_subscribe_event,
	.vidioc_unsubscribe_event = v4l2_event_unsubscribe,
};

static const struct v4l2_file_operations kvt_fops = {
	.owner = THIS_MODULE,
	.open = v4l2_fh_open,
	.release = vb2_fop_release,
	.poll = vb2_fop_poll,
	.mmap = vb2_fop_mmap,
	.unlocked_ioctl = video_ioctl2,
};

/* ------------------------------------------------------------ controls */

static int kvt_s_ctrl(struct v4l2_ctrl *ctrl)
{
	if (ctrl->id == KVT_CID_RANGE)
		WRITE_ONCE(kvt->range_value, ctrl->val);
	return 0;
}

static const struct v4l2_ctrl_ops kvt_ctrl_ops = {
	.s_ctrl = kvt_s_ctrl,
};

static const struct v4l2_ctrl_config kvt_range_ctrl = {
	.ops = &kvt_ctrl_ops,
	.id = KVT_CID_RANGE,
	.name = "Measuring range",
	.type = V4L2_CTRL_TYPE_INTEGER,
	.min = 0,
	.max = 1,
	.step = 1,
	.def = 0,
};

static int kvt_init_controls(struct kvt_camera *cam)
{
	v4l2_ctrl_handler_init(&cam->ctrls, 2);
	cam->range = v4l2_ctrl_new_custom(&cam->ctrls, &kvt_range_ctrl, NULL);
	v4l2_ctrl_new_std(&cam->ctrls, &kvt_ctrl_ops, V4L2_CID_EXPOSURE, 1, 4000, 1, 400);
	return cam->ctrls.error;
}

/* ------------------------------------------------------------ sub-devices */

static void kvt_fill_mbus(struct v4l2_mbus_framefmt *fmt)
{
	memset(fmt, 0, sizeof(*fmt));
	fmt->width = kvt->width;
	fmt->height = kvt->height;
	fmt->code = MEDIA_BUS_FMT_Y12_1X12;
	fmt->field = V4L2_FIELD_NONE;
	fmt->colorspace = V4L2_COLORSPACE_RAW;
}

/* Every pad of both sub-devices carries the one mode, try and active alike. */
static int kvt_get_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		       struct v4l2_subdev_format *fmt)
{
	kvt_fill_mbus(&fmt->format);
	return 0;
}

static int kvt_enum_mbus_code(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			      struct v4l2_subdev_mbus_code_enum *code)
{
	if (code->index > 0)
		return -EINVAL;
	code->code = MEDIA_BUS_FMT_Y12_1X12;
	return 0;
}

static const struct v4l2_subdev_pad_ops kvt_pad_ops = {
	.enum_mbus_code = kvt_enum_mbus_code,
	.get_fmt = kvt_get_fmt,
	.set_fmt = kvt_get_fmt,
};

static const struct v4l2_subdev_ops kvt_subdev_ops = {
	.pad = &kvt_pad_ops,
};

static int kvt_register_subdev(struct kvt_camera *cam, struct v4l2_subdev *sd, const char *name,
			       u32 function, struct media_pad *pads, unsigned int npads)
{
	unsigned int i;
	int rc;

	v4l2_subdev_init(sd, &kvt_subdev_ops);
	sd->flags |= V4L2_SUBDEV_FL_HAS_DEVNODE;
	sd->owner = THIS_MODULE;
	strscpy(sd->name, name, sizeof(sd->name));
	sd->entity.function = function;
	for (i = 0; i < npads; i++)
		pads[i].flags = i == 0 && npads > 1 ? MEDIA_PAD_FL_SINK : MEDIA_PAD_FL_SOURCE;
	rc = media_entity_pads_init(&sd->entity, npads, pads);
	if (rc)
		return rc;
	return v4l2_device_register_subdev(&cam->v4l2_dev, sd);
}

/* ------------------------------------------------------------ I2C */

static int kvt_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	int i;

	for (i = 0; i < num; i++) {
		const struct i2c_msg *m = &msgs[i];

		if (m->addr != KVT_ADDRESS || (m->flags & I2C_M_TEN))
			return -ENXIO;
		if (m->flags & I2C_M_RD) {
			memset(m->buf, 0, m->len);
			continue;
		}
		if (m->len == 6 && ((m->buf[0] << 8) | m->buf[1]) == KVT_CMD_FRAME_RATE) {
			u32 rate = (u32)m->buf[2] << 24 | (u32)m->buf[3] << 16 |
				   (u32)m->buf[4] << 8 | m->buf[5];

			if (rate >= 1 && rate <= KVT_MAX_FPS)
				WRITE_ONCE(fps, rate);
			WRITE_ONCE(rate_commands, rate_commands + 1);
		}
	}
	return num;
}

static u32 kvt_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
}

static const struct i2c_algorithm kvt_i2c_algorithm = {
	.master_xfer = kvt_xfer,
	.functionality = kvt_functionality,
};

/* ------------------------------------------------------------ the camera */

static const struct kvt_board *kvt_find_board(const char *name)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(kvt_boards); i++)
		if (sysfs_streq(name, kvt_boards[i].name))
			return &kvt_boards[i];
	return NULL;
}

static u32 kvt_bytes_per_line(const struct kvt_board *b, u32 width)
{
	u32 bytes = b->layout == KVT_Y12P ? (width * 3 + 1) / 2 : width * 2;

	return roundup(bytes, b->stride_align);
}

static int kvt_register_graph(struct kvt_camera *cam)
{
	const struct kvt_board *b = cam->board;
	char name[sizeof(cam->sensor.name)];
	int rc;

	if (b->receiver) {
		rc = kvt_register_subdev(cam, &cam->receiver, b->receiver,
					 MEDIA_ENT_F_VID_IF_BRIDGE, cam->receiver_pads,
					 b->receiver_pads);
		if (rc)
			return rc;
	}
	snprintf(name, sizeof(name), "%skelvora-quadrinet %d-%04x", b->sensor_prefix,
		 cam->adapter.nr, KVT_ADDRESS);
	rc = kvt_register_subdev(cam, &cam->sensor, name, MEDIA_ENT_F_CAM_SENSOR,
				 &cam->sensor_pad, 1);
	if (rc)
		return rc;
	cam->sensor.ctrl_handler = &cam->ctrls;
	return 0;
}

static int kvt_link_graph(struct kvt_camera *cam)
{
	const struct kvt_board *b = cam->board;
	const u32 fixed = MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE;
	int rc;

	if (!b->receiver)
		return media_create_pad_link(&cam->sensor.entity, 0, &cam->vdev.entity, 0, fixed);
	rc = media_create_pad_link(&cam->sensor.entity, 0, &cam->receiver.entity, 0, fixed);
	if (rc)
		return rc;
	return media_create_pad_link(&cam->receiver.entity, b->receiver_source,
				     &cam->vdev.entity, 0,
				     b->link_enabled ? MEDIA_LNK_FL_ENABLED : 0);
}

static int kvt_register_node(struct kvt_camera *cam)
{
	const struct kvt_board *b = cam->board;
	struct video_device *vdev = &cam->vdev;
	struct vb2_queue *q = &cam->queue;
	int rc;

	q->type = b->mplane ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
	q->io_modes = VB2_MMAP;
	q->drv_priv = cam;
	q->buf_struct_size = sizeof(struct kvt_buffer);
	q->ops = &kvt_vb2_ops;
	q->mem_ops = &vb2_vmalloc_memops;
	q->timestamp_flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
	q->lock = &cam->lock;
	rc = vb2_queue_init(q);
	if (rc)
		return rc;

	if (b->node)
		strscpy(vdev->name, b->node, sizeof(vdev->name));
	else
		snprintf(vdev->name, sizeof(vdev->name), "vi-output, kelvora-quadrinet %d-%04x",
			 cam->adapter.nr, KVT_ADDRESS);
	vdev->fops = &kvt_fops;
	vdev->ioctl_ops = &kvt_ioctl_ops;
	vdev->release = video_device_release_empty;
	vdev->v4l2_dev = &cam->v4l2_dev;
	vdev->queue = q;
	vdev->lock = &cam->lock;
	vdev->vfl_dir = VFL_DIR_RX;
	vdev->device_caps = V4L2_CAP_STREAMING |
			    (b->mplane ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE);
	if (b->sensor_prefix)
		vdev->device_caps |= V4L2_CAP_IO_MC;
	else if (node_controls)
		vdev->ctrl_handler = &cam->ctrls;
	cam->node_pad.flags = MEDIA_PAD_FL_SINK;
	rc = media_entity_pads_init(&vdev->entity, 1, &cam->node_pad);
	if (rc)
		return rc;
	vdev->entity.function = MEDIA_ENT_F_IO_V4L;
	video_set_drvdata(vdev, cam);
	return video_register_device(vdev, VFL_TYPE_VIDEO, -1);
}

static void kvt_free_frames(struct kvt_camera *cam)
{
	unsigned int k;

	for (k = 0; k < KVT_PHASES; k++)
		vfree(cam->frames[k]);
}

/* Releases what kvt_probe set up, in reverse order; safe on a half set-up. */
static void kvt_teardown(struct kvt_camera *cam)
{
	if (cam->media_ready)
		media_device_unregister(&cam->mdev);
	if (video_is_registered(&cam->vdev))
		vb2_video_unregister_device(&cam->vdev);
	if (cam->v4l2_ready) {
		v4l2_device_unregister_subdev(&cam->sensor);
		v4l2_device_unregister_subdev(&cam->receiver);
		v4l2_device_unregister(&cam->v4l2_dev);
	}
	if (cam->media_ready)
		media_device_cleanup(&cam->mdev);
	v4l2_ctrl_handler_free(&cam->ctrls);
	if (cam->adapter.algo)
		i2c_del_adapter(&cam->adapter);
	kvt_free_frames(cam);
}

static int kvt_setup(struct kvt_camera *cam, struct device *dev)
{
	unsigned int k;
	int rc;

	mutex_init(&cam->lock);
	spin_lock_init(&cam->slock);
	INIT_LIST_HEAD(&cam->queued);
	cam->width = sysfs_streq(sensor, "vga") ? KVT_VGA_WIDTH : KVT_WIDTH;
	cam->height = sysfs_streq(sensor, "vga") ? KVT_VGA_HEIGHT : KVT_HEIGHT;
	cam->bytesperline = kvt_bytes_per_line(cam->board, cam->width);
	cam->sizeimage = cam->bytesperline * cam->height;
	cam->rendered_range = -1;
	for (k = 0; k < KVT_PHASES; k++) {
		cam->frames[k] = vzalloc(cam->sizeimage);
		if (!cam->frames[k])
			return -ENOMEM;
	}
	rc = kvt_init_controls(cam);
	if (rc)
		return rc;

	cam->adapter.owner = THIS_MODULE;
	cam->adapter.class = I2C_CLASS_HWMON;
	cam->adapter.dev.parent = dev;
	strscpy(cam->adapter.name, "kelvora test camera", sizeof(cam->adapter.name));
	cam->adapter.algo = &kvt_i2c_algorithm;
	rc = i2c_add_adapter(&cam->adapter);
	if (rc) {
		cam->adapter.algo = NULL;
		return rc;
	}

	if (cam->board->sensor_prefix) {
		cam->mdev.dev = dev;
		strscpy(cam->mdev.model, "kelvora test camera", sizeof(cam->mdev.model));
		snprintf(cam->mdev.bus_info, sizeof(cam->mdev.bus_info),
			 "platform:kelvora-test-camera");
		media_device_init(&cam->mdev);
		cam->media_ready = true;
		cam->v4l2_dev.mdev = &cam->mdev;
	}
	rc = v4l2_device_register(dev, &cam->v4l2_dev);
	if (rc)
		return rc;
	cam->v4l2_ready = true;
	if (cam->board->sensor_prefix) {
		rc = kvt_register_graph(cam);
		if (rc)
			return rc;
	}
	rc = kvt_register_node(cam);
	if (rc || !cam->board->sensor_prefix)
		return rc;
	rc = kvt_link_graph(cam);
	if (!rc)
		rc = v4l2_device_register_subdev_nodes(&cam->v4l2_dev);
	if (!rc)
		rc = media_device_register(&cam->mdev);
	return rc;
}

/*
 * The camera hangs off a platform device bound to this driver: the V4L2 and
 * media cores take the module owning a node from the device's driver.
 */
static int kvt_probe(struct platform_device *pdev)
{
	struct kvt_camera *cam;
	int rc;

	cam = kzalloc(sizeof(*cam), GFP_KERNEL);
	if (!cam)
		return -ENOMEM;
	cam->board = kvt_find_board(board);
	rc = cam->board ? kvt_setup(cam, &pdev->dev) : -EINVAL;
	if (rc) {
		dev_err(&pdev->dev, "set-up for board '%s' failed: %d\n", board, rc);
		kvt_teardown(cam);
		kfree(cam);
		return rc;
	}
	kvt = cam;
	return 0;
}

static struct platform_driver kvt_driver = {
	.probe = kvt_probe,
	.driver = {
		.name = "kelvora-test-camera",
	},
};

static struct platform_device *kvt_pdev;

static int __init kvt_init(void)
{
	int rc = platform_driver_register(&kvt_driver);

	if (rc)
		return rc;
	kvt_pdev = platform_device_register_simple("kelvora-test-camera", -1, NULL, 0);
	if (IS_ERR(kvt_pdev)) {
		platform_driver_unregister(&kvt_driver);
		return PTR_ERR(kvt_pdev);
	}
	if (!kvt) {
		/* The probe failed and said why. */
		platform_device_unregister(kvt_pdev);
		platform_driver_unregister(&kvt_driver);
		return -ENODEV;
	}
	return 0;
}

static void __exit kvt_exit(void)
{
	kvt_teardown(kvt);
	kfree(kvt);
	platform_device_unregister(kvt_pdev);
	platform_driver_unregister(&kvt_driver);
}

module_init(kvt_init);
module_exit(kvt_exit);
MODULE_DESCRIPTION("Camera module and capture graphs of each board, for the library's tests");
MODULE_LICENSE("GPL");
