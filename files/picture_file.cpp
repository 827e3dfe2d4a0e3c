/*
 * Reads a reply's picture through read_plain_file under kPictureFileLimit and turns each
 * PlainFileError kind into a PictureFileError that names the path. It adds its own rule on top: an
 * empty file is refused.
 */
#include "files/picture_file.h"

#include <string>

#include "files/plain_file.h"

namespace tavrin {

std::string read_picture_file(const std::string& path, long long* modified)
{
    using Kind = PlainFileError::Kind;
    std::string data;
    try {
        data = read_plain_file(path, kPictureFileLimit, modified);
    } catch (const PlainFileError& e) {
        switch (e.kind()) {
        case Kind::CannotOpen: throw PictureFileError("cannot open the picture file " + path + ": " + e.what());
        case Kind::CannotRead: throw PictureFileError("cannot read the picture file " + path + ": " + e.what());
        case Kind::NotPlain: throw PictureFileError("the picture file " + path + " is not a regular file");
        // TooLarge leaves the switch and reaches the throw below, which also serves any kind the
        // switch does not name. The limit shows as 20971520 / 1048576 = 20 MiB.
        case Kind::TooLarge: break;
        }
        throw PictureFileError("the picture file " + path + " is larger than "
                               + std::to_string(kPictureFileLimit / (1024 * 1024)) + " MiB");
    }
    if (data.empty())
        throw PictureFileError("the picture file " + path + " is empty");
    return data;
}

}  // namespace tavrin
