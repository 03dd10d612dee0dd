"""The weights of one network as the npm package ships them: a manifest and its binary shards."""

import json
from pathlib import Path

import numpy as np

DTYPES = {"float32": np.float32, "int32": np.int32, "uint8": np.uint8, "uint16": np.uint16}


class WeightsError(Exception):
    pass


def read_weights(model_dir, model_name):
    """Every named tensor of MODEL_NAME in MODEL_DIR, dequantized to its declared type."""
    model_dir = Path(model_dir)
    manifest_path = model_dir / f"{model_name}-weights_manifest.json"
    try:
        groups = json.loads(manifest_path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        raise WeightsError(f"cannot read {manifest_path}: {error}") from None
    tensors = {}
    for group in groups:
        data = b"".join((model_dir / shard).read_bytes() for shard in group["paths"])
        offset = 0
        for entry in group["weights"]:
            count = int(np.prod(entry["shape"], dtype=np.int64))
            quantization = entry.get("quantization")
            stored = DTYPES[quantization["dtype"] if quantization else entry["dtype"]]
            size = count * np.dtype(stored).itemsize
            if offset + size > len(data):
                raise WeightsError(f"{manifest_path}: the shards end inside {entry['name']}")
            values = np.frombuffer(data, dtype=stored, count=count, offset=offset)
            offset += size
            if quantization:
                # The package's own rule: value = stored * scale + min.
                values = values.astype(np.float64) * quantization["scale"] + quantization["min"]
            tensors[entry["name"]] = values.astype(DTYPES[entry["dtype"]]).reshape(entry["shape"])
        if offset != len(data):
            raise WeightsError(f"{manifest_path}: {len(data) - offset} bytes left over in its shards")
    return tensors
