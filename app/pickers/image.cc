/*
 * Reads a picture file into memory under a byte bound, decodes it upright through the image
 * library with side and memory limits and an optional fit, and encodes a decoded image back to PNG
 * or JPEG bytes. load_image is the way in for reading; encode_image stands alone and takes any
 * decoded image.
 */
#include "app/pickers/image.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pickers {
namespace {

// Reads the whole file through one descriptor. A size of exactly 256 MiB still passes; one byte
// more fails with the too-large error before any byte is read.
base::Result<std::vector<std::uint8_t>> read_picture(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::io("abrir " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::fail(base::Error::io("leer " + path.string(), e));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPictureFile) {
    ::close(fd);
    return base::fail(base::Error(std::string(kErrTooLarge)));
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A zero read before the size fstat reported, as when the file shrank, counts as EIO. Bytes
    // added after the fstat are not read.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return base::fail(base::Error::io("leer " + path.string(), e));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return data;
}

}  // namespace

base::Result<image::Image> load_image(const std::filesystem::path& path, const FitTo& fit) {
  // The size is checked on the open file itself, so a file swapped after a check of its name
  // cannot slip past the bound. A folder opens but fails to read (EISDIR).
  auto data = read_picture(path);
  if (!data) return base::fail(data.error());
  image::DecodeOptions options;
  options.limits = {kMaxPictureSide, kMaxPictureBytes};
  options.orient = true;
  options.fit = fit;
  auto img = image::decode(*data, options);
  // Every decode failure maps to the one unreadable error, so the decoder's own reason does not
  // reach the caller.
  if (!img) return base::fail(base::Error(std::string(kErrUnreadable)));
  return std::move(*img);
}

base::Result<Encoded> encode_image(const image::Image& img, int quality) {
  if (image::has_alpha(img)) {
    auto png = image::encode_png(img.rgba, img.w, img.h);
    if (!png) return base::fail(base::Error("codificar png"));
    return Encoded{std::move(*png), std::string(kPngType)};
  }
  // Drops the alpha byte. RGBA pixel k at offset 4k goes to RGB offset 3k: the second pixel moves
  // from bytes 4..6 to 3..5.
  std::vector<std::uint8_t> rgb(std::size_t{img.w} * img.h * 3);
  for (std::size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    rgb[j] = img.rgba[i];
    rgb[j + 1] = img.rgba[i + 1];
    rgb[j + 2] = img.rgba[i + 2];
  }
  auto jpeg = image::encode_jpeg(rgb, img.w, img.h, quality, image::Chroma::half);
  if (!jpeg) return base::fail(base::Error("codificar jpeg"));
  return Encoded{std::move(*jpeg), std::string(kJpegType)};
}

}  // namespace pickers
