// Reads a WAVE file held in an ArrayBuffer: PCM of 8 (unsigned), 16, 24 or 32
// bits, IEEE float of 32 or 64 bits, and WAVE_FORMAT_EXTENSIBLE holding either.
// The chunks may come in any order; others are passed over. A data chunk that
// claims more bytes than the file holds is cut to what is there (a recording
// still being written, or a stream's header).
//
// parseWave(buffer) returns null when the bytes are no RIFF WAVE file at all
// (the page then hands them to the browser's decoder), and throws an Error
// with a sentence for a WAVE file it cannot read. Otherwise it returns
// { rate, channels, bits, float, frames, readMono(first, count) }, where
// readMono gives `count` frames from frame `first` as a Float32Array, the
// channels mixed to mono at full scale 1.0.

function parseWave(buffer) {
  const view = new DataView(buffer);
  const tag = (at) => String.fromCharCode(view.getUint8(at), view.getUint8(at + 1),
                                          view.getUint8(at + 2), view.getUint8(at + 3));
  if (buffer.byteLength < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;

  let format = null;
  let dataAt = -1;
  let dataBytes = 0;
  for (let at = 12; at + 8 <= buffer.byteLength;) {
    const id = tag(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt ") {
      if (size < 16 || body + 16 > buffer.byteLength) throw new Error("the WAVE file's format chunk is cut short");
      format = {
        tag: view.getUint16(body, true),
        channels: view.getUint16(body + 2, true),
        rate: view.getUint32(body + 4, true),
        align: view.getUint16(body + 12, true),
        bits: view.getUint16(body + 14, true),
      };
      if (format.tag === 0xfffe) {
        if (size < 40 || body + 40 > buffer.byteLength) throw new Error("the WAVE file's extensible format chunk is cut short");
        format.tag = view.getUint16(body + 24, true);  // the sub-format GUID's first two bytes
      }
    } else if (id === "data" && dataAt < 0) {
      dataAt = body;
      dataBytes = Math.min(size, buffer.byteLength - body);
    }
    at = body + size + (size & 1);
  }
  if (format === null) throw new Error("the WAVE file has no format chunk");
  if (dataAt < 0) throw new Error("the WAVE file has no data chunk");
  const isFloat = format.tag === 3;
  if (format.tag !== 1 && !isFloat) {
    throw new Error(`the WAVE file's format tag ${format.tag} is not PCM or float`);
  }
  const widthOk = isFloat ? [32, 64].includes(format.bits) : [8, 16, 24, 32].includes(format.bits);
  if (!widthOk) throw new Error(`${format.bits}-bit ${isFloat ? "float" : "PCM"} samples are not supported`);
  if (format.channels === 0) throw new Error("the WAVE file has no channels");
  if (format.rate === 0) throw new Error("the WAVE file's rate is 0");
  const bytesPerSample = format.bits / 8;
  const frameBytes = bytesPerSample * format.channels;
  const frames = Math.floor(dataBytes / frameBytes);

  const sampleAt = (at) => {
    if (isFloat) return format.bits === 32 ? view.getFloat32(at, true) : view.getFloat64(at, true);
    switch (format.bits) {
      case 8: return (view.getUint8(at) - 128) / 128;
      case 16: return view.getInt16(at, true) / 32768;
      case 24: return ((view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getInt8(at + 2) << 16))) / 8388608;
      default: return view.getInt32(at, true) / 2147483648;
    }
  };
  // 16-bit and 32-bit float samples through a typed array where the data is
  // aligned for one (the usual case); every width through the DataView.
  let typed = null;
  let typedScale = 1;
  if (!isFloat && format.bits === 16 && dataAt % 2 === 0) {
    typed = new Int16Array(buffer, dataAt, frames * format.channels);
    typedScale = 1 / 32768;
  } else if (isFloat && format.bits === 32 && dataAt % 4 === 0) {
    typed = new Float32Array(buffer, dataAt, frames * format.channels);
  }
  const readMono = (first, count) => {
    const n = Math.max(0, Math.min(count, frames - first));
    const out = new Float32Array(n);
    const channels = format.channels;
    if (typed !== null) {
      const scale = typedScale / channels;
      for (let i = 0, at = first * channels; i < n; ++i) {
        let sum = 0;
        for (let c = 0; c < channels; ++c) sum += typed[at++];
        out[i] = sum * scale;
      }
      return out;
    }
    for (let i = 0; i < n; ++i) {
      let at = dataAt + (first + i) * frameBytes;
      let sum = 0;
      for (let c = 0; c < channels; ++c, at += bytesPerSample) sum += sampleAt(at);
      out[i] = sum / channels;
    }
    return out;
  };
  return { rate: format.rate, channels: format.channels, bits: format.bits, float: isFloat, frames, readMono };
}

if (typeof module !== "undefined") module.exports = { parseWave };
