"""The module's definitions: contents, enums, records and argument checking.

Nothing here needs a camera: these run on a machine with no camera and no
virtual board.
"""

import operator
import pickle
import re

import pytest

import KelvoraDepthCamera as K

ENUM_MEMBERS = {
    "TOFDeviceType": [("VGA", 0), ("HQVGA", 1)],
    "TOFOutput": [("RAW", 0), ("DEPTH", 2), ("CONFIDENCE", 1), ("CACHE", 4)],
    "TOFConnect": [("CSI", 0), ("USB", 1)],
    "TOFControl": [
        ("RANGE", 0), ("FMT_WIDTH", 1), ("FMT_HEIGHT", 2), ("MODE", 3), ("FRAME_MODE", 4),
        ("EXPOSURE", 5), ("FRAME_RATE", 6), ("SKIP_FRAME", 7), ("SKIP_FRAME_LOOP", 8),
        ("CONFIG_DIR_EXT", 256),
    ],
    "TofWorkMode": [
        ("SINGLE_FREQ", 0), ("DOUBLE_FREQ", 1), ("TRIPLE_FREQ", 2), ("QUAD_FREQ", 3),
        ("DISTANCE", 4), ("HDR", 5), ("AE", 6), ("BG_OUTDOOR", 7), ("GRAY_ONLY", 8),
        ("CUSTOM1", 9), ("CUSTOM2", 10), ("CUSTOM3", 11),
    ],
    "TofFrameWorkMode": [
        ("SINGLE_FREQ_2PHASE", 0), ("SINGLE_FREQ_4PHASE", 1), ("SINGLE_FREQ_4PHASE_GRAY", 2),
        ("SINGLE_FREQ_4PHASE_BG", 3), ("SINGLE_FREQ_4PHASE_4BG", 4),
        ("SINGLE_FREQ_4PHASE_GRAY_5BG", 5), ("SINGLE_FREQ_GRAY_BG_4PHASE_GRAY_BG", 6),
        ("SINGLE_FREQ_GRAY_BG_4PHASE_BG", 7), ("SINGLE_FREQ_BG_GRAY_BG_4PHASE", 8),
        ("SINGLE_FREQ_BG_4PHASE_BG_GRAY", 9), ("DOUBLE_FREQ_4PHASE", 10),
        ("DOUBLE_FREQ_4PHASE_GRAY_4PHASE_BG", 11), ("DOUBLE_FREQ_4PHASE_4BG", 12),
        ("DOUBLE_FREQ_4PHASE_GRAY_5BG", 13), ("TRIPLE_FREQ_4PHASE", 14),
        ("TRIPLE_FREQ_4PHASE_GRAY_4PHASE_GRAY_4PHASE_BG", 15), ("QUAD_FREQ_4PHASE", 16),
        ("QUAD_FREQ_4PHASE_GRAY_4PHASE_BG_4PHASE_GRAY_4PHASE_BG", 17), ("BG_OUTDOOR", 18),
        ("GRAY_ONLY", 19), ("CUSTOM", 20),
    ],
    "TOFErrorCode": [
        ("KelvoraSuccess", 0), ("KelvoraInvalidParameter", 1), ("KelvoraNoCache", 2),
        ("KelvoraUnkownDevice", 3), ("KelvoraNotImplemented", 4), ("KelvoraSkipFrame", 240),
        ("KelvoraSystemError", -2), ("KelvoraUnkownError", -1),
    ],
}

PICKLE_PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def test_module_contents_in_registration_order():
    public = [name for name in vars(K) if not name.startswith("__") or name == "__version__"]
    assert public == [*ENUM_MEMBERS, "KelvoraFormat", "KelvoraInfo", "KelvoraStreamStats",
                      "KelvoraFrame", "RawData", "DepthData", "ThresholdFilter",
                      "FlyingPixelFilter", "SpatialFilter", "TemporalFilter", "HoleFillFilter",
                      "DepthFilterChain", "DepthFilter", "virtualGroundTruth", "KelvoraCamera",
                      "DoctorStep", "DeviceNode", "SdkPresence", "SystemListing", "checkBoard",
                      "listSystem", "FRAME_BUFFERS", "MAX_TIMEOUT_MS", "__version__"]
    assert K.__version__ == "dev"
    assert K.__doc__ is None
    assert not hasattr(K, "CSI") and not hasattr(K, "KelvoraSuccess")


@pytest.mark.parametrize("enum_name", ENUM_MEMBERS)
def test_enum_members_values_and_round_trips(enum_name):
    enum = getattr(K, enum_name)
    assert [(name, int(m)) for name, m in enum.__members__.items()] == ENUM_MEMBERS[enum_name]
    for name, value in ENUM_MEMBERS[enum_name]:
        member = enum(value)
        assert member == getattr(enum, name) and member.name == name and member.value == value
        assert str(member) == f"{enum_name}.{name}"
        assert repr(member) == f"<{enum_name}.{name}: {value}>"
        for protocol in PICKLE_PROTOCOLS:
            assert pickle.loads(pickle.dumps(member, protocol)) == member, f"protocol {protocol}"
        assert hash(member) == hash(enum(value))
        assert operator.index(member) == value


@pytest.mark.parametrize("enum, value", [
    (K.TOFOutput, 3), (K.TOFControl, 9), (K.TOFErrorCode, -5), (K.TOFConnect, 7),
    (K.TOFDeviceType, 2**32 - 1),
])
def test_values_without_a_member_are_carried_and_named_unknown(enum, value):
    member = enum(value)
    assert int(member) == value and member.name == "???"
    assert str(member) == f"{enum.__name__}.???"
    assert repr(member) == f"<{enum.__name__}.???: {value}>"
    for protocol in PICKLE_PROTOCOLS:
        assert pickle.loads(pickle.dumps(member, protocol)) == member, f"protocol {protocol}"


@pytest.mark.parametrize("enum, value", [
    (K.TOFDeviceType, -1), (K.TOFOutput, 2**31), (K.TOFErrorCode, 1.0), (K.TOFControl, "1"),
])
def test_enum_construction_outside_its_integer_type_raises(enum, value):
    with pytest.raises(TypeError):
        enum(value)


def test_a_number_that_names_no_control_is_no_tof_control():
    # Once any int made a member, which setControl then took.
    for value in (9999, -1, 10, 255, 257):
        with pytest.raises(ValueError, match=f"{value} is not a valid TOFControl"):
            K.TOFControl(value)


def test_meaningless_camera_values_are_refused(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5")
    camera = K.KelvoraCamera()
    invalid = K.TOFErrorCode.KelvoraInvalidParameter
    assert camera.open(K.TOFConnect.USB, -5) == invalid
    assert camera.openWithFile("config.json", -5) == invalid
    assert camera.open(K.TOFConnect.CSI, 0) == K.TOFErrorCode.KelvoraSuccess
    assert camera.getCameraInfo().index == 0
    for value in (-2**31, -1, 0):
        assert camera.setControl(K.TOFControl.RANGE, value) == invalid, value
    assert camera.getControl(K.TOFControl.RANGE) == 4000
    # (-1, -1) once dropped every frame without a word.
    assert camera.setControl(K.TOFControl.SKIP_FRAME, -1) == invalid
    assert camera.setControl(K.TOFControl.SKIP_FRAME_LOOP, -1) == invalid
    camera.close()


def test_stream_statistics_pickle_whole(no_virtual_camera):
    stats = K.KelvoraCamera().getStreamStats()
    for protocol in PICKLE_PROTOCOLS:
        back = pickle.loads(pickle.dumps(stats, protocol))
        assert repr(back) == repr(stats)
        assert back.last_request == stats.last_request


@pytest.mark.parametrize("a, b, equal", [
    # Plain enumerations compare by value with ints and with each other.
    (K.TOFErrorCode.KelvoraSuccess, 0, True),
    (K.TOFErrorCode.KelvoraSystemError, -2, True),
    (K.TOFErrorCode.KelvoraSuccess, 1, False),
    (K.TOFDeviceType.HQVGA, 1, True),
    (K.TOFErrorCode.KelvoraInvalidParameter, K.TOFDeviceType.HQVGA, True),
    (K.TOFDeviceType.VGA, K.TOFErrorCode.KelvoraSuccess, True),
    (K.TOFDeviceType.VGA, K.TOFErrorCode.KelvoraInvalidParameter, False),
    (K.TOFErrorCode.KelvoraSuccess, None, False),
    (K.TOFDeviceType.VGA, None, False),
    # ... but not with members of scoped enumerations.
    (K.TOFErrorCode.KelvoraSuccess, K.TOFConnect.CSI, False),
    (K.TOFDeviceType.VGA, K.TOFOutput.RAW, False),
    # Scoped enumerations equal only their own members.
    (K.TOFConnect.CSI, 0, False),
    (K.TOFOutput.RAW, 0, False),
    (K.TOFConnect.CSI, K.TOFConnect(0), True),
    (K.TOFOutput.RAW, K.TOFConnect.CSI, False),
    (K.TOFControl.RANGE, None, False),
    (K.TofWorkMode.HDR, K.TofWorkMode(5), True),
])
def test_enum_equality(a, b, equal):
    # Either operand first: equality is symmetric.
    for x, y in ((a, b), (b, a)):
        assert (x == y) is equal, f"{x!r} == {y!r}"
        assert (x != y) is (not equal), f"{x!r} != {y!r}"


@pytest.mark.parametrize("op", ["<", ">", "<=", ">=", "&", "|", "^"])
@pytest.mark.parametrize("a", [K.TOFErrorCode.KelvoraSuccess, K.TOFOutput.RAW])
def test_enums_have_no_ordering_or_bitwise_operators(op, a):
    with pytest.raises(TypeError):
        eval(f"a {op} a")


def test_error_code_messages():
    messages = {code: code.str() for code in K.TOFErrorCode.__members__.values()}
    assert messages == {
        K.TOFErrorCode.KelvoraSuccess: "Success",
        K.TOFErrorCode.KelvoraInvalidParameter: "Invalid parameter",
        K.TOFErrorCode.KelvoraNoCache: "No cache",
        K.TOFErrorCode.KelvoraUnkownDevice: "Unkown device",
        K.TOFErrorCode.KelvoraNotImplemented: "Not implemented",
        K.TOFErrorCode.KelvoraSkipFrame: "Skip frame",
        K.TOFErrorCode.KelvoraSystemError: "System error",
        K.TOFErrorCode.KelvoraUnkownError: "Unknown error",
    }
    assert [K.TOFErrorCode(v).str() for v in (-5, -3, 5, 239, 241)] == ["Unknown error"] * 5


def test_work_mode_enums_carry_a_second_int_overload():
    for enum in (K.TofWorkMode, K.TofFrameWorkMode):
        assert "2. __int__" in enum.__int__.__doc__
        assert all(int(m) == m.value for m in enum.__members__.values())
    assert "2. __int__" not in (K.TOFOutput.__int__.__doc__ or "")


OPEN_DOC = ("Initialize the camera configuration and turn on the camera, set the initialization "
            "frame according to the mode.\n\n- {} Specify the {}.\n"
            "- index Device node, the default value is video0.")
# Per class, in registration order: method, parameters after self, result, docstring.
METHODS = {
    K.KelvoraCamera: [
        ("open", "mode, index=0", "TOFErrorCode", OPEN_DOC.format("mode", "connection method")),
        ("openWithFile", "path, index=0", "TOFErrorCode",
         OPEN_DOC.format("path", "config file path")),
        ("close", "", "TOFErrorCode", "Close the camera"),
        ("start", "type", "TOFErrorCode", "Start the camera stream and start processing."),
        ("stop", "", "TOFErrorCode", "Stop camera stream and processing."),
        ("setControl", "ctrl, value", "TOFErrorCode", "Set camera parameters."),
        ("getControl", "ctrl", "int", "Get camera parameters."),
        ("getCameraInfo", "", "KelvoraInfo", "Get camera information."),
        ("getBusPath", "", "str", "Where the open camera sits on the machine's buses."),
        ("requestFrame", "timeout", "KelvoraFrame",
         "Request a frame of data from the frame processing thread."),
        ("releaseFrame", "frame", "TOFErrorCode", "Free the memory space of the frame."),
        ("getStreamStats", "", "KelvoraStreamStats",
         "What happened to the frames of the current or last stream since its start."),
        ("setAutoFrameRate", "on", "TOFErrorCode",
         "Turn the automatic frame-rate adjustment on or off."),
        ("getAutoFrameRate", "", "bool", "Whether the automatic frame-rate adjustment is on."),
        ("setDepthFilter", "chain", "TOFErrorCode",
         "Pass later depth frames through the depth filters."),
        ("getDepthFilter", "", "DepthFilterChain | None",
         "The depth filters later frames pass through."),
    ],
    K.RawData: [
        ("getRawData", "out=None", "numpy.ndarray[numpy.int16]", "Get raw data from the frame"),
        ("getFrameFormat", "", "KelvoraFormat", "Get the information of this frame"),
    ],
    K.DepthData: [
        ("getDepthData", "out=None", "numpy.ndarray[numpy.float32]",
         "Get depth data from the frame"),
        ("getConfidenceData", "out=None", "numpy.ndarray[numpy.float32]",
         "Get confidence data from the frame"),
        ("getAmplitudeData", "out=None", "numpy.ndarray[numpy.float32]",
         "Get amplitude data from the frame"),
        ("getFrameFormat", "", "KelvoraFormat", "Get the information of this frame"),
    ],
}


def _published(cls):
    return [name for name in vars(cls) if not name.startswith("_")]


@pytest.mark.parametrize("cls", METHODS, ids=lambda cls: cls.__name__)
def test_methods_order_parameters_results_and_docstrings(cls):
    assert _published(cls) == [name for name, *_ in METHODS[cls]]
    for name, params, result, doc in METHODS[cls]:
        signature, blank, text = getattr(cls, name).__doc__.split("\n", 2)
        # The operation's own text, then a paragraph on units, None and errors.
        assert blank == "" and text.startswith(doc + "\n\n"), f"{cls.__name__}.{name}: {text!r}"
        details = text[len(doc) + 2:].strip()
        assert len(details) > 30, f"{cls.__name__}.{name} says nothing of units or errors"
        found = re.fullmatch(rf"{name}\(self: [\w.]+(.*)\) -> (?:KelvoraDepthCamera\.)?(.+)",
                             signature)
        assert found, signature
        names = ", ".join(f"{n}={d}" if d else n for n, d in
                          re.findall(r", (\w+): [^,=]+?(?: = (\w+))?(?=,|$)", found[1]))
        assert (names, found[2]) == (params, result), signature


def test_record_properties_in_registration_order(no_virtual_camera):
    assert _published(K.KelvoraFormat) == ["width", "height", "timestamp", "type"]
    assert _published(K.KelvoraInfo) == ["index", "connect", "device_type", "type", "width",
                                         "height", "bit_width", "bpp"]
    info = K.KelvoraCamera().getCameraInfo()
    for name in ("index", "width", "height", "bit_width", "bpp"):
        setattr(info, name, 2**32 - 1)
        assert getattr(info, name) == 2**32 - 1
        for bad in (-1, 2**32):
            with pytest.raises(TypeError):
                setattr(info, name, bad)
    info.device_type, info.type = K.TOFDeviceType.VGA, K.TOFOutput.RAW
    assert (info.device_type, info.type) == (K.TOFDeviceType.VGA, K.TOFOutput.RAW)
    with pytest.raises(TypeError):
        info.device_type = K.TOFErrorCode.KelvoraSuccess


@pytest.mark.parametrize("protocol", PICKLE_PROTOCOLS)
def test_records_and_cameras_refuse_pickling_at_every_protocol(protocol, no_virtual_camera):
    camera = K.KelvoraCamera()
    for obj in (camera, camera.getCameraInfo()):
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(obj, protocol)


@pytest.mark.parametrize("cls", [K.KelvoraInfo, K.KelvoraFormat, K.KelvoraStreamStats,
                                 K.KelvoraFrame, K.RawData, K.DepthData])
def test_records_and_frames_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        cls()


def test_frame_classes_expose_only_their_own_planes():
    assert issubclass(K.RawData, K.KelvoraFrame) and issubclass(K.DepthData, K.KelvoraFrame)
    assert not hasattr(K.RawData, "getDepthData")
    assert not hasattr(K.DepthData, "getRawData")
    assert not any(name.startswith("get") for name in dir(K.KelvoraFrame))


def test_camera_info_is_a_writable_snapshot_without_a_dictionary(no_virtual_camera):
    camera = K.KelvoraCamera()
    info = camera.getCameraInfo()
    own_width = info.width
    info.width = 5
    info.connect = K.TOFConnect.USB
    assert (info.width, info.connect) == (5, K.TOFConnect.USB)
    assert camera.getCameraInfo().width == own_width
    assert camera.getCameraInfo() is not camera.getCameraInfo()
    for bad in (-1, 2**32, 1.5, "5"):
        with pytest.raises(TypeError):
            info.width = bad
    with pytest.raises(TypeError):
        info.connect = 1
    for obj in (info, camera):
        with pytest.raises(AttributeError):
            obj.extra = 1


ARGUMENT_ERRORS = {
    "open with a plain int": lambda c: c.open(0),
    "open without mode": lambda c: c.open(),
    "open index past 32 bits": lambda c: c.open(K.TOFConnect.CSI, 2**31),
    "open index a float": lambda c: c.open(K.TOFConnect.CSI, 0.0),
    "openWithFile path an int": lambda c: c.openWithFile(5),
    "start without type": lambda c: c.start(),
    "start with a plain int": lambda c: c.start(2),
    "start with another enum": lambda c: c.start(K.TOFConnect.CSI),
    "requestFrame without timeout": lambda c: c.requestFrame(),
    "requestFrame past 16 bits": lambda c: c.requestFrame(40000),
    "requestFrame below 16 bits": lambda c: c.requestFrame(-32769),
    "requestFrame a float": lambda c: c.requestFrame(1.5),
    "setControl with a plain int": lambda c: c.setControl(6, 1),
    "setControl value past 32 bits": lambda c: c.setControl(K.TOFControl.RANGE, 2**31),
    "setControl without value": lambda c: c.setControl(K.TOFControl.RANGE),
    "getControl with another enum": lambda c: c.getControl(K.TOFOutput.RAW),
    "releaseFrame with an int": lambda c: c.releaseFrame(0),
    "unknown keyword": lambda c: c.open(connect=K.TOFConnect.CSI),
}


@pytest.mark.parametrize("call", ARGUMENT_ERRORS.values(), ids=ARGUMENT_ERRORS.keys())
def test_wrong_arguments_raise_type_error_and_reach_no_camera(call, no_virtual_camera):
    camera = K.KelvoraCamera()
    before = camera.getCameraInfo()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(camera)
    after = camera.getCameraInfo()
    assert (after.index, after.connect) == (before.index, before.connect)


def test_a_path_with_a_nul_raises_value_error_as_open_does(no_virtual_camera):
    camera = K.KelvoraCamera()
    with pytest.raises(ValueError, match="embedded null"):
        camera.openWithFile("camera.txt\0.bin")
    assert camera.getCameraInfo().connect != K.TOFConnect.USB


def test_keyword_arguments_use_the_published_names(no_virtual_camera):
    camera = K.KelvoraCamera()
    # The USB SDK is absent here, so the open fails, but it ran with index 1.
    assert camera.open(mode=K.TOFConnect.USB, index=1) != K.TOFErrorCode.KelvoraSuccess
    info = camera.getCameraInfo()
    assert (info.connect, info.index) == (K.TOFConnect.USB, 1)
    camera.openWithFile(path="/nonexistent.cfg", index=2)
    assert camera.getCameraInfo().index == 2
    camera.start(type=K.TOFOutput.DEPTH)
    camera.setControl(ctrl=K.TOFControl.SKIP_FRAME, value=0)
    camera.getControl(ctrl=K.TOFControl.RANGE)
    assert camera.requestFrame(timeout=0) is None
    assert camera.releaseFrame(frame=None) == K.TOFErrorCode.KelvoraUnkownError


def test_a_camera_that_never_opened_answers_with_statuses(no_virtual_camera):
    camera = K.KelvoraCamera()
    assert camera.openWithFile(None) == K.TOFErrorCode.KelvoraUnkownError
    assert camera.start(K.TOFOutput.DEPTH) == K.TOFErrorCode.KelvoraUnkownError
    assert camera.requestFrame(0) is None
    assert camera.releaseFrame(None) == K.TOFErrorCode.KelvoraUnkownError
    # The status of getControl is dropped: an unreadable control reads 0.
    assert camera.getControl(K.TOFControl.EXPOSURE) == 0
    # The automatic frame-rate switch, published only as TOFControl(9).
    assert camera.setControl(K.TOFControl(9), 5) == K.TOFErrorCode.KelvoraSuccess
    assert camera.getControl(K.TOFControl(9)) == 1
    with pytest.raises(RuntimeError, match=r"^stop: no stream runs \(Invalid argument\)$"):
        camera.stop()


@pytest.mark.parametrize("path", ["/nonexistent/ü.cfg", b"/nonexistent.cfg",
                                  bytearray(b"/nonexistent.cfg")])
def test_open_with_file_accepts_text_and_bytes(path, no_virtual_camera):
    camera = K.KelvoraCamera()
    assert camera.openWithFile(path, 3) != K.TOFErrorCode.KelvoraSuccess
    info = camera.getCameraInfo()
    assert (info.connect, info.index) == (K.TOFConnect.USB, 3)


UNINITIALISED_CALLS = [
    ("open", (K.TOFConnect.CSI,)), ("openWithFile", ("x.cfg",)), ("close", ()),
    ("start", (K.TOFOutput.DEPTH,)), ("stop", ()), ("setControl", (K.TOFControl.RANGE, 1)),
    ("getControl", (K.TOFControl.RANGE,)), ("getCameraInfo", ()), ("getBusPath", ()),
    ("requestFrame", (0,)),
    ("releaseFrame", (None,)), ("getStreamStats", ()), ("setAutoFrameRate", (True,)),
    ("getAutoFrameRate", ()), ("setDepthFilter", (None,)), ("getDepthFilter", ()),
]


def test_a_camera_whose_init_never_ran_refuses_every_method():
    camera = K.KelvoraCamera.__new__(K.KelvoraCamera)
    assert [name for name, _ in UNINITIALISED_CALLS] == [
        n for n in _published(K.KelvoraCamera)]
    for name, args in UNINITIALISED_CALLS:
        with pytest.raises(TypeError, match="__init__ was never called"):
            getattr(camera, name)(*args)
    assert "not initialised" in repr(camera)
    camera.__init__()  # initialised late, it is a camera like any other
    assert camera.getAutoFrameRate() is True


def test_the_exported_limits_are_the_cameras_own(streaming):
    """FRAME_BUFFERS and MAX_TIMEOUT_MS, which kelvora and its command read,
    are what a camera does: the longest wait is accepted and one more ms is
    refused, and with FRAME_BUFFERS frames held no other frame comes."""
    camera = streaming(K.TOFOutput.DEPTH)
    held = [camera.requestFrame(K.MAX_TIMEOUT_MS) for _ in range(K.FRAME_BUFFERS)]
    assert all(frame is not None for frame in held)
    assert camera.requestFrame(300) is None
    with pytest.raises(TypeError):
        camera.requestFrame(K.MAX_TIMEOUT_MS + 1)
    for frame in held:
        camera.releaseFrame(frame)
    assert camera.requestFrame(2000) is not None
