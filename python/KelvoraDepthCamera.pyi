# Type stubs of the KelvoraDepthCamera extension module: written by
# pybind11-stubgen from the built module, then corrected by hand where its
# reading of the signatures is wrong (int parameters take what has
# __index__, not floats; requestFrame returns None when no frame came;
# releaseFrame and openWithFile take None; records' int fields are plain
# ints; the plane accessors' out= takes an array of the plane's dtype).
from __future__ import annotations
import builtins
import numpy
import typing
class TOFDeviceType:
    """
    Members:
    
      VGA
    
      HQVGA
    """
    HQVGA: typing.ClassVar[TOFDeviceType]
    VGA: typing.ClassVar[TOFDeviceType]
    __members__: typing.ClassVar[dict[str, TOFDeviceType]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TOFOutput:
    """
    Members:
    
      RAW
    
      DEPTH
    
      CONFIDENCE
    
      CACHE
    """
    CACHE: typing.ClassVar[TOFOutput]
    CONFIDENCE: typing.ClassVar[TOFOutput]
    DEPTH: typing.ClassVar[TOFOutput]
    RAW: typing.ClassVar[TOFOutput]
    __members__: typing.ClassVar[dict[str, TOFOutput]]
    @typing.overload
    def __eq__(self, other: TOFOutput) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: TOFOutput) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TOFConnect:
    """
    Members:
    
      CSI
    
      USB
    """
    CSI: typing.ClassVar[TOFConnect]
    USB: typing.ClassVar[TOFConnect]
    __members__: typing.ClassVar[dict[str, TOFConnect]]
    @typing.overload
    def __eq__(self, other: TOFConnect) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: TOFConnect) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TOFControl:
    """
    Members:
    
      RANGE
    
      FMT_WIDTH
    
      FMT_HEIGHT
    
      MODE
    
      FRAME_MODE
    
      EXPOSURE
    
      FRAME_RATE
    
      SKIP_FRAME
    
      SKIP_FRAME_LOOP
    
      CONFIG_DIR_EXT
    """
    CONFIG_DIR_EXT: typing.ClassVar[TOFControl]
    EXPOSURE: typing.ClassVar[TOFControl]
    FMT_HEIGHT: typing.ClassVar[TOFControl]
    FMT_WIDTH: typing.ClassVar[TOFControl]
    FRAME_MODE: typing.ClassVar[TOFControl]
    FRAME_RATE: typing.ClassVar[TOFControl]
    MODE: typing.ClassVar[TOFControl]
    RANGE: typing.ClassVar[TOFControl]
    SKIP_FRAME: typing.ClassVar[TOFControl]
    SKIP_FRAME_LOOP: typing.ClassVar[TOFControl]
    __members__: typing.ClassVar[dict[str, TOFControl]]
    @typing.overload
    def __eq__(self, other: TOFControl) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: TOFControl) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TofWorkMode:
    """
    Members:
    
      SINGLE_FREQ
    
      DOUBLE_FREQ
    
      TRIPLE_FREQ
    
      QUAD_FREQ
    
      DISTANCE
    
      HDR
    
      AE
    
      BG_OUTDOOR
    
      GRAY_ONLY
    
      CUSTOM1
    
      CUSTOM2
    
      CUSTOM3
    """
    AE: typing.ClassVar[TofWorkMode]
    BG_OUTDOOR: typing.ClassVar[TofWorkMode]
    CUSTOM1: typing.ClassVar[TofWorkMode]
    CUSTOM2: typing.ClassVar[TofWorkMode]
    CUSTOM3: typing.ClassVar[TofWorkMode]
    DISTANCE: typing.ClassVar[TofWorkMode]
    DOUBLE_FREQ: typing.ClassVar[TofWorkMode]
    GRAY_ONLY: typing.ClassVar[TofWorkMode]
    HDR: typing.ClassVar[TofWorkMode]
    QUAD_FREQ: typing.ClassVar[TofWorkMode]
    SINGLE_FREQ: typing.ClassVar[TofWorkMode]
    TRIPLE_FREQ: typing.ClassVar[TofWorkMode]
    __members__: typing.ClassVar[dict[str, TofWorkMode]]
    @typing.overload
    def __eq__(self, other: TofWorkMode) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: TofWorkMode) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TofFrameWorkMode:
    """
    Members:
    
      SINGLE_FREQ_2PHASE
    
      SINGLE_FREQ_4PHASE
    
      SINGLE_FREQ_4PHASE_GRAY
    
      SINGLE_FREQ_4PHASE_BG
    
      SINGLE_FREQ_4PHASE_4BG
    
      SINGLE_FREQ_4PHASE_GRAY_5BG
    
      SINGLE_FREQ_GRAY_BG_4PHASE_GRAY_BG
    
      SINGLE_FREQ_GRAY_BG_4PHASE_BG
    
      SINGLE_FREQ_BG_GRAY_BG_4PHASE
    
      SINGLE_FREQ_BG_4PHASE_BG_GRAY
    
      DOUBLE_FREQ_4PHASE
    
      DOUBLE_FREQ_4PHASE_GRAY_4PHASE_BG
    
      DOUBLE_FREQ_4PHASE_4BG
    
      DOUBLE_FREQ_4PHASE_GRAY_5BG
    
      TRIPLE_FREQ_4PHASE
    
      TRIPLE_FREQ_4PHASE_GRAY_4PHASE_GRAY_4PHASE_BG
    
      QUAD_FREQ_4PHASE
    
      QUAD_FREQ_4PHASE_GRAY_4PHASE_BG_4PHASE_GRAY_4PHASE_BG
    
      BG_OUTDOOR
    
      GRAY_ONLY
    
      CUSTOM
    """
    BG_OUTDOOR: typing.ClassVar[TofFrameWorkMode]
    CUSTOM: typing.ClassVar[TofFrameWorkMode]
    DOUBLE_FREQ_4PHASE: typing.ClassVar[TofFrameWorkMode]
    DOUBLE_FREQ_4PHASE_4BG: typing.ClassVar[TofFrameWorkMode]
    DOUBLE_FREQ_4PHASE_GRAY_4PHASE_BG: typing.ClassVar[TofFrameWorkMode]
    DOUBLE_FREQ_4PHASE_GRAY_5BG: typing.ClassVar[TofFrameWorkMode]
    GRAY_ONLY: typing.ClassVar[TofFrameWorkMode]
    QUAD_FREQ_4PHASE: typing.ClassVar[TofFrameWorkMode]
    QUAD_FREQ_4PHASE_GRAY_4PHASE_BG_4PHASE_GRAY_4PHASE_BG: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_2PHASE: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_4PHASE: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_4PHASE_4BG: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_4PHASE_BG: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_4PHASE_GRAY: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_4PHASE_GRAY_5BG: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_BG_4PHASE_BG_GRAY: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_BG_GRAY_BG_4PHASE: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_GRAY_BG_4PHASE_BG: typing.ClassVar[TofFrameWorkMode]
    SINGLE_FREQ_GRAY_BG_4PHASE_GRAY_BG: typing.ClassVar[TofFrameWorkMode]
    TRIPLE_FREQ_4PHASE: typing.ClassVar[TofFrameWorkMode]
    TRIPLE_FREQ_4PHASE_GRAY_4PHASE_GRAY_4PHASE_BG: typing.ClassVar[TofFrameWorkMode]
    __members__: typing.ClassVar[dict[str, TofFrameWorkMode]]
    @typing.overload
    def __eq__(self, other: TofFrameWorkMode) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: TofFrameWorkMode) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TOFErrorCode:
    """
    Members:
    
      KelvoraSuccess
    
      KelvoraInvalidParameter
    
      KelvoraNoCache
    
      KelvoraUnkownDevice
    
      KelvoraNotImplemented
    
      KelvoraSkipFrame
    
      KelvoraSystemError
    
      KelvoraUnkownError
    """
    KelvoraInvalidParameter: typing.ClassVar[TOFErrorCode]
    KelvoraNoCache: typing.ClassVar[TOFErrorCode]
    KelvoraNotImplemented: typing.ClassVar[TOFErrorCode]
    KelvoraSkipFrame: typing.ClassVar[TOFErrorCode]
    KelvoraSuccess: typing.ClassVar[TOFErrorCode]
    KelvoraSystemError: typing.ClassVar[TOFErrorCode]
    KelvoraUnkownDevice: typing.ClassVar[TOFErrorCode]
    KelvoraUnkownError: typing.ClassVar[TOFErrorCode]
    __members__: typing.ClassVar[dict[str, TOFErrorCode]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> builtins.str:
        ...
    def __setstate__(self, state: typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> builtins.str:
        ...
    def str(self) -> builtins.str:
        ...
    @property
    def name(self) -> builtins.str:
        ...
    @property
    def value(self) -> int:
        ...
class KelvoraFormat:
    type: TOFOutput
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    height: int
    timestamp: int
    width: int
class KelvoraInfo:
    connect: TOFConnect
    device_type: TOFDeviceType
    type: TOFOutput
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    bit_width: int
    bpp: int
    height: int
    index: int
    width: int
class KelvoraStreamStats:
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def captures_delivered(self) -> int:
        ...
    @property
    def captures_dropped(self) -> int:
        ...
    @property
    def device_gone(self) -> bool:
        ...
    @property
    def error_buffers(self) -> int:
        ...
    @property
    def failed_reads(self) -> int:
        ...
    @property
    def frames_read(self) -> int:
        ...
    @property
    def frames_skipped(self) -> int:
        ...
    @property
    def gap_restarts(self) -> int:
        ...
    @property
    def last_error(self) -> int:
        ...
    @property
    def last_request(self) -> str:
        ...
    @property
    def read_timeouts(self) -> int:
        ...
    @property
    def short_buffers(self) -> int:
        ...
    @property
    def stream_restarts(self) -> int:
        ...
class KelvoraFrame:
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
class RawData(KelvoraFrame):
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def getFrameFormat(self) -> KelvoraFormat:
        """
        Get the information of this frame
        
        A new KelvoraFormat: width and height in samples, the plane type, and timestamp, the capture time in ms. Raises RuntimeError when the frame is no longer valid.
        """
    def _stamp(self) -> tuple[int, int, int]:
        """
        (timestamp, width, height) of getFrameFormat(), as a tuple. Raises RuntimeError when the frame is no longer valid.
        """
    def _rawView(self: KelvoraFrame, owner: typing.Any = None) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.int16]]:
        """
        The raw plane as a read-only view, without a copy. It shows the frame's own buffer while the frame is held; once the frame is released the camera refills the buffer and the view's contents change (its memory stays allocated as long as the view lives). The view also keeps owner alive, when one is given. Raises RuntimeError, like the copying accessor, when the frame is no longer valid.
        """
    def getRawData(self: KelvoraFrame, *, out: numpy.ndarray[typing.Any, numpy.dtype[numpy.int16]] | None = None) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.int16]]:
        """
        Get raw data from the frame
        
        A new int16 array of shape (height, width): the sensor frames of one capture, stacked, in sensor counts. Raises RuntimeError when the frame was released, its camera started a new stream or was destroyed; TypeError for a frame that is no RawData. With out=, a writable, C-contiguous array of that dtype and shape, the plane is copied into it and it is returned (nothing is allocated); ValueError for an array of another dtype, shape or layout or a read-only one, TypeError for an out that is no NumPy array.
        """
class DepthData(KelvoraFrame):
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def _amplitudeView(self, owner: typing.Any = None) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]]:
        """
        The amplitude plane as a read-only view, without a copy. It shows the frame's own buffer while the frame is held; once the frame is released the camera refills the buffer and the view's contents change (its memory stays allocated as long as the view lives). The view also keeps owner alive, when one is given. Raises RuntimeError, like the copying accessor, when the frame is no longer valid.
        """
    def _confidenceView(self, owner: typing.Any = None) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]]:
        """
        The confidence plane as a read-only view, without a copy. It shows the frame's own buffer while the frame is held; once the frame is released the camera refills the buffer and the view's contents change (its memory stays allocated as long as the view lives). The view also keeps owner alive, when one is given. Raises RuntimeError, like the copying accessor, when the frame is no longer valid.
        """
    def _depthView(self, owner: typing.Any = None) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]]:
        """
        The depth plane (mm) as a read-only view, without a copy. It shows the frame's own buffer while the frame is held; once the frame is released the camera refills the buffer and the view's contents change (its memory stays allocated as long as the view lives). The view also keeps owner alive, when one is given. Raises RuntimeError, like the copying accessor, when the frame is no longer valid.
        """
    def getAmplitudeData(self, *, out: numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]] | None = None) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]]:
        """
        Get amplitude data from the frame
        
        A new float32 array of shape (height, width) of the depth plane's size. Raises RuntimeError when the frame was released, its camera started a new stream or was destroyed. With out=, a writable, C-contiguous array of that dtype and shape, the plane is copied into it and it is returned (nothing is allocated); ValueError for an array of another dtype, shape or layout or a read-only one, TypeError for an out that is no NumPy array.
        """
    def getConfidenceData(self, *, out: numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]] | None = None) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]]:
        """
        Get confidence data from the frame
        
        A new float32 array of shape (height, width) of the depth plane's size. Raises RuntimeError when the frame was released, its camera started a new stream or was destroyed. With out=, a writable, C-contiguous array of that dtype and shape, the plane is copied into it and it is returned (nothing is allocated); ValueError for an array of another dtype, shape or layout or a read-only one, TypeError for an out that is no NumPy array.
        """
    def getDepthData(self, *, out: numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]] | None = None) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]]:
        """
        Get depth data from the frame
        
        A new float32 array of shape (height, width): depth in millimetres on the 240 x 180 sensor. Raises RuntimeError when the frame was released, its camera started a new stream or was destroyed. With out=, a writable, C-contiguous array of that dtype and shape, the plane is copied into it and it is returned (nothing is allocated); ValueError for an array of another dtype, shape or layout or a read-only one, TypeError for an out that is no NumPy array.
        """
    def getFrameFormat(self) -> KelvoraFormat:
        """
        Get the information of this frame
        
        A new KelvoraFormat: width and height in samples, the plane type, and timestamp, the capture time in ms. Raises RuntimeError when the frame is no longer valid.
        """
    def _stamp(self) -> tuple[int, int, int]:
        """
        (timestamp, width, height) of getFrameFormat(), as a tuple. Raises RuntimeError when the frame is no longer valid.
        """
class ThresholdFilter:
    """Rejects pixels whose amplitude is below min_amplitude, whose confidence is below min_confidence or whose depth lies outside [min_depth_mm, max_depth_mm] (0: no bound)."""
    enabled: bool
    min_amplitude: float
    min_depth_mm: float
    max_depth_mm: float
    min_confidence: float
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
class FlyingPixelFilter:
    """Rejects flying pixels: on some line through the pixel both neighbours differ from it by more than ratio x its depth."""
    enabled: bool
    ratio: float
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
class SpatialFilter:
    """Edge-preserving smoothing: each valid pixel becomes the mean of the valid pixels of its 3 x 3 neighbourhood within ratio x its depth."""
    enabled: bool
    ratio: float
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
class TemporalFilter:
    """Per-pixel smoothing over frames; an invalid pixel keeps its depth for up to persistence frames."""
    enabled: bool
    alpha: float
    ratio: float
    persistence: int
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
class HoleFillFilter:
    """Fills an invalid pixel with the farthest valid depth of its four neighbours."""
    enabled: bool
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
class DepthFilterChain:
    """The depth filters, run in the order threshold, temporal, flying, spatial, fill; each off until enabled."""
    threshold: ThresholdFilter
    flying: FlyingPixelFilter
    spatial: SpatialFilter
    temporal: TemporalFilter
    fill: HoleFillFilter
    @staticmethod
    def defaults() -> DepthFilterChain:
        ...
    def __init__(self) -> None:
        ...
    def any(self) -> bool:
        ...
    def check(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
class DepthFilter:
    """A filter chain for the frames of one stream, all width x height."""
    def __init__(self, chain: DepthFilterChain, width: typing.SupportsIndex, height: typing.SupportsIndex) -> None:
        ...
    def apply(self, depth: numpy.ndarray, amplitude: numpy.ndarray | None = None, confidence: numpy.ndarray | None = None) -> bool:
        ...
    def reset(self) -> None:
        ...
    @property
    def chain(self) -> DepthFilterChain:
        ...
    @property
    def width(self) -> int:
        ...
    @property
    def height(self) -> int:
        ...
class KelvoraCamera:
    def __init__(self) -> None:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def close(self) -> TOFErrorCode:
        """
        Close the camera
        
        Stops a running stream first. A requestFrame waiting in another thread returns None. Returns a TOFErrorCode; KelvoraUnkownError when the camera was never opened.
        """
    def getAutoFrameRate(self) -> bool:
        """
        Whether the automatic frame-rate adjustment is on.
        
        Returns a bool; raises TypeError for an object whose __init__ never ran.
        """
    def getBusPath(self) -> str:
        """
        Where the open camera sits on the machine's buses.
        
        Returns a str: a CSI camera's capture device in sysfs, the same after an unplug and re-plug under another node; empty while closed or when the transport cannot tell.
        """
    def getDepthFilter(self) -> DepthFilterChain | None:
        """
        The chain frames pass through, or None when the filters are off.
        """
    def getCameraInfo(self) -> KelvoraInfo:
        """
        Get camera information.
        
        Returns a new KelvoraInfo: a snapshot that does not follow later changes.
        """
    def getControl(self, ctrl: TOFControl) -> int:
        """
        Get camera parameters.
        
        Returns the control's value as an int; 0 when the camera cannot read it (the status is not reported).
        """
    def getStreamStats(self) -> KelvoraStreamStats:
        """
        What happened to the frames of the current or last stream since its start.
        
        Returns a new KelvoraStreamStats: counts of captures delivered, skipped and dropped, of broken buffers, failed and timed-out reads and stream restarts, the last failed request, and whether the last read met the device gone (device_gone); all zero before the first start.
        """
    def open(self, mode: TOFConnect, index: typing.SupportsIndex = 0) -> TOFErrorCode:
        """
        Initialize the camera configuration and turn on the camera, set the initialization frame according to the mode.
        
        - mode Specify the connection method.
        - index Device node, the default value is video0.
        
        mode is a TOFConnect; index is N of /dev/videoN for CSI, the device index for USB. Returns a TOFErrorCode (KelvoraSuccess when the camera is open); raises TypeError for arguments of the wrong type.
        """
    def openWithFile(self, path: str | bytes | None, index: typing.SupportsIndex = 0) -> TOFErrorCode:
        """
        Initialize the camera configuration and turn on the camera, set the initialization frame according to the mode.
        
        - path Specify the config file path.
        - index Device node, the default value is video0.
        
        Opens a USB camera with the configuration file at path (str or bytes; None gives KelvoraUnkownError). Returns a TOFErrorCode; raises ValueError for a path with a NUL character and TypeError for arguments of the wrong type.
        """
    def releaseFrame(self, frame: KelvoraFrame | None) -> TOFErrorCode:
        """
        Free the memory space of the frame.
        
        Gives a frame from requestFrame back to the camera; it must not be read afterwards. Returns KelvoraSuccess, or KelvoraUnkownError for None, a frame released already or a frame of an earlier stream.
        """
    def requestFrame(self, timeout: typing.SupportsIndex) -> KelvoraFrame | None:
        """
        Request a frame of data from the frame processing thread.
        
        timeout is in ms, -32768 to 32767: negative waits without limit, 0 does not wait. Returns the oldest queued frame (DepthData or RawData), lent to the caller until releaseFrame; None when no frame came in time, or when stop, close or start from another thread ended the wait. The wait lets other Python threads run and handles signals every 50 ms (Ctrl-C raises KeyboardInterrupt). Raises TypeError for a timeout out of range.
        """
    def setDepthFilter(self, chain: DepthFilterChain | None) -> TOFErrorCode:
        """
        Depth frames of later captures arrive passed through the chain; None turns the filters off.
        """
    def setAutoFrameRate(self, on: bool) -> TOFErrorCode:
        """
        Turn the automatic frame-rate adjustment on or off.
        
        On after construction: while on, every three seconds of streaming the frame rate follows the rate frames are delivered at (frames per second), and goes back up to the rate last set once delivery keeps up. Returns a TOFErrorCode.
        """
    def setControl(self, ctrl: TOFControl, value: typing.SupportsIndex) -> TOFErrorCode:
        """
        Set camera parameters.
        
        ctrl is a TOFControl; value an int in the control's units (FRAME_RATE in frames per second, RANGE and the sizes in the camera's terms). Returns a TOFErrorCode: KelvoraInvalidParameter for a refused value, KelvoraNotImplemented for a control the camera lacks.
        """
    def start(self, type: TOFOutput) -> TOFErrorCode:
        """
        Start the camera stream and start processing.
        
        type is TOFOutput.DEPTH or TOFOutput.RAW (any other gives KelvoraUnkownError). A new stream frees every frame of the previous one; a requestFrame waiting in another thread returns None. Returns a TOFErrorCode; KelvoraUnkownError when already streaming.
        """
    def stop(self) -> TOFErrorCode:
        """
        Stop camera stream and processing.
        
        Frames already queued can still be requested; a requestFrame waiting in another thread returns None. Returns a TOFErrorCode; raises RuntimeError when no stream runs.
        """
class DoctorStep:
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def advice(self) -> str:
        ...
    @property
    def detail(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def ok(self) -> bool:
        ...
class DeviceNode:
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def camera_module(self) -> bool:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def path(self) -> str:
        ...
class SdkPresence:
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def found(self) -> bool:
        ...
    @property
    def library(self) -> str:
        ...
    @property
    def purpose(self) -> str:
        ...
    @property
    def usb(self) -> bool:
        ...
    @property
    def where(self) -> str:
        ...
class SystemListing:
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def board_model(self) -> str:
        ...
    @property
    def sdks(self) -> list[SdkPresence]:
        ...
    @property
    def subdevices(self) -> list[DeviceNode]:
        ...
    @property
    def video_nodes(self) -> list[DeviceNode]:
        ...
def checkBoard(index: typing.SupportsIndex) -> list[DoctorStep]:
    """
    The board checks of the CSI camera on /dev/video<index>, in the order its open reaches each piece, then the SDKs; on the system a new camera would open (the virtual board of KELVORA_VIRTUAL_CAMERA, or the machine).
    """
def listSystem() -> SystemListing:
    """
    The board's device-tree model, its video nodes and sub-devices, and whether each closed SDK loads; on the system a new camera would open.
    """
FRAME_BUFFERS: int
MAX_TIMEOUT_MS: int
def virtualGroundTruth(text: str, width: typing.SupportsIndex = 0, height: typing.SupportsIndex = 0, measurement: typing.SupportsIndex = 0) -> tuple[numpy.ndarray, numpy.ndarray]:
    """
    The ground truth of the virtual camera that text names: (distance, mixed).
    """
__version__: str
