import os
from typing import Callable, Dict, Literal, Optional, Protocol, Tuple, TypeVar, Union

import numpy
import numpy.typing

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Source = TypeVar("_Source", contravariant=True)
_Result = TypeVar("_Result", covariant=True)

class _Segmenting(Protocol[_Source, _Result]):
    """segment, segment_image and segment_file: one source, then the same keyword parameters."""

    def __call__(
        self,
        source: _Source,
        /,
        *,
        k: float = 500.0,
        sigma: float = 0.5,
        min_size: int = 20,
        smooth: bool = True,
        merge_small: bool = True,
        sort: Literal["csr", "csf", "s"] = "csr",
        memory: Union[int, str, None] = None,
        scratch: Union[str, os.PathLike[str], None] = None,
        channel_axis: int = -1,
        start_label: int = 0,
        report: Optional[Callable[[str, float], object]] = None,
    ) -> _Result: ...

segment: _Segmenting[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.int32]]
segment_image: _Segmenting[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.uint8]]
segment_file: _Segmenting[_Path, numpy.typing.NDArray[numpy.int32]]

def read(path: _Path, *, auto_orient: bool = True) -> numpy.typing.NDArray[numpy.uint8]: ...
def paint(
    labels: numpy.typing.ArrayLike,
    image: Optional[numpy.typing.ArrayLike] = None,
    *,
    mode: Literal["mean", "boundaries", "random", "index"] = "mean",
    channel_axis: int = -1,
) -> numpy.typing.NDArray[numpy.uint8]: ...
def stats(
    labels: numpy.typing.ArrayLike,
    image: numpy.typing.ArrayLike,
    *,
    channel_axis: int = -1,
) -> Dict[str, numpy.typing.NDArray[numpy.generic]]: ...
def write(
    path: _Path,
    image: numpy.typing.ArrayLike,
    *,
    quality: int = 95,
    channel_axis: int = -1,
) -> None: ...
def write_labels(
    path: _Path,
    labels: numpy.typing.ArrayLike,
    *,
    label_bits: Literal[0, 16, 32] = 0,
) -> None: ...
def segment_to_files(
    path: _Path,
    /,
    *,
    labels: Optional[_Path] = None,
    picture: Optional[_Path] = None,
    paint: Literal["index", "mean", "boundaries", "random"] = "index",
    stats: bool = False,
    quality: int = 95,
    label_bits: Literal[0, 16, 32] = 0,
    in_place: bool = False,
    k: float = 500.0,
    sigma: float = 0.5,
    min_size: int = 20,
    smooth: bool = True,
    merge_small: bool = True,
    sort: Literal["csr", "csf", "s"] = "csr",
    memory: Union[int, str, None] = None,
    scratch: Union[str, os.PathLike[str], None] = None,
    report: Optional[Callable[[str, float], object]] = None,
) -> Tuple[int, Optional[Dict[str, numpy.typing.NDArray[numpy.generic]]]]: ...
