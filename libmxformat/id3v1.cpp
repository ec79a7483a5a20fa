// ID3v1 tags: the last 128 bytes of a seekable input.
#include <cstring>

#include "libmxformat/format_internal.h"
#include "libmxutil/mem.h"

// Reads the fixed 128-byte tag at the end of an input into the session metadata and holds the
// genre names it refers to. qx_id3v1_read seeks to the tag, checks its mark, passes each
// fixed-width text field to get_string and then puts the read position back. A genre number is an
// index into this table, which the ID3v2 reader also uses for numeric genres, so the order of the
// names must not change.
const char *const qx_id3v1_genre_str[kId3v1GenreMax + 1] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic",
    "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
    "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes",
    "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
    "Rock & Roll", "Hard Rock",
    // Winamp extensions
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror",
    "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "SynthPop",
};

namespace {

constexpr int kTagSize = 128;

// One field up to its first zero byte, trailing spaces removed; ISO-8859-1
// converted to UTF-8 like every other text of the session.
void get_string(MXFormatContext *s, const char *key, const uint8_t *buf, int buf_size)
{
    // Each input byte gives at most two UTF-8 bytes, so a 30-byte field needs 60 plus the
    // terminator. A longer field would need a larger array.
    char str[2 * 30 + 1];
    int n = 0;
    int last_non_space = 0;
    for (int i = 0; i < buf_size && buf[i]; i++) {
        const uint8_t c = buf[i];
        if (c < 0x80) {
            str[n++] = char(c);
        } else {
            // 0xE9 becomes 0xC3 0xA9: the top two bits go into the first byte, the low six into
            // the second.
            str[n++] = char(0xC0 | (c >> 6));
            str[n++] = char(0x80 | (c & 0x3F));
        }
        // Records the output length after the last character that is not a space, so inner spaces
        // stay and a field of spaces only ends up empty and is not stored.
        if (c != ' ')
            last_non_space = n;
    }
    str[last_non_space] = 0;
    if (str[0])
        mx_dict_set(&s->metadata, key, str, 0);
}

}  // namespace

void qx_id3v1_read(MXFormatContext *s)
{
    MXIOContext *pb = s->pb;
    if (!pb || !(pb->seekable & MXIO_SEEKABLE_NORMAL))
        return;
    // Saved because the demuxer goes on reading from here after the jump to the end.
    const int64_t position = mxio_tell(pb);
    const int64_t filesize = mxio_size(pb);
    if (filesize <= kTagSize)
        return;
    uint8_t buf[kTagSize];
    if (mxio_seek(pb, filesize - kTagSize, SEEK_SET) >= 0 &&
        mxio_read(pb, buf, kTagSize) == kTagSize && !memcmp(buf, "TAG", 3)) {
        get_string(s, "title", buf + 3, 30);
        get_string(s, "artist", buf + 33, 30);
        get_string(s, "album", buf + 63, 30);
        get_string(s, "date", buf + 93, 4);
        get_string(s, "comment", buf + 97, 30);
        // A zero at byte 125 followed by a non-zero byte marks a track number inside the comment
        // field. get_string has stopped at that zero at the latest, so the number never gets into
        // the comment text.
        if (buf[125] == 0 && buf[126] != 0)
            mx_dict_set_int(&s->metadata, "track", buf[126], 0);
        // Numbers above 147 have no name and leave the genre unset.
        if (buf[127] <= kId3v1GenreMax)
            mx_dict_set(&s->metadata, "genre", qx_id3v1_genre_str[buf[127]], 0);
    }
    mxio_seek(pb, position, SEEK_SET);
}
