// The song of the "portal" command: a cheerful test report from the lab,
// sung by a melody over a bass line in G major at 125 beats a minute, in
// 4/4: intro (4 bars, the melody alone), verse, chorus, interlude (4 bars,
// the bass alone), second verse, chorus, bridge, last chorus and outro with
// a closing bar of silence; 77 bars, 2 minutes 28 seconds. The lyrics fill
// the box a page at a time, and blank pieces at the ends of sections make
// each page end on a section's boundary. Pure data: the player in
// portal.cpp reads it through the records of still_alive.h.
#include "still_alive.h"

namespace {

constexpr u32 REST = 0;

// Pitches in hertz, equal temperament from A4 = 440 Hz, rounded; "s" is
// sharp.
constexpr u32 G2 = 98;
constexpr u32 A2 = 110;
constexpr u32 B2 = 123;
constexpr u32 C3 = 131;
constexpr u32 D3 = 147;
constexpr u32 E3 = 165;
constexpr u32 Fs3 = 185;
constexpr u32 G3 = 196;
constexpr u32 A3 = 220;
constexpr u32 B3 = 247;
constexpr u32 C4 = 262;
constexpr u32 D4 = 294;
constexpr u32 E4 = 330;
constexpr u32 Fs4 = 370;
constexpr u32 G4 = 392;
constexpr u32 A4 = 440;
constexpr u32 B4 = 494;
constexpr u32 C5 = 523;
constexpr u32 Cs5 = 554;
constexpr u32 D5 = 587;
constexpr u32 E5 = 659;
constexpr u32 Fs5 = 740;
constexpr u32 G5 = 784;
constexpr u32 A5 = 880;
constexpr u32 B5 = 988;
constexpr u32 C6 = 1047;
constexpr u32 D6 = 1175;

// Note lengths: a quarter note is 480 ms. Multiples of the 10 ms tick, so
// that the two voices, counted in ticks, stay in step.
constexpr u32 N8 = 240, N4 = 480, N4D = 720, N2 = 960, N2D = 1440, N1 = 1920;
// A pitch repeated at once would sound as one long note: the first gives
// this much of its length to a rest.
constexpr u32 GAP = 40;

}  // namespace

// ---- Pictures ----------------------------------------------------------------
// a blank panel
const char art_empty[] =
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "\n";
// a shutter iris, six blades around a hexagonal opening
const char art_aperture[] =
    "\n"
    "               OOOOOOOOOO\n"
    "           OOOO..........OOOO\n"
    "        OOO...........:::::::OOO\n"
    "      OO#..........:::::::::::::OO\n"
    "    OOO##.........:::::::::::::::OOO\n"
    "   OO####........::::::::::::::::::OO\n"
    "  OO#####........:    ::########::::OO\n"
    "  OO######....            ##########OO\n"
    "  O########...            ###########O\n"
    " OO###########            ###########OO\n"
    "  O###########            ...########O\n"
    "  OO##########            ....######OO\n"
    "  OO::::########::    :........#####OO\n"
    "   OO::::::::::::::::::........####OO\n"
    "    OOO:::::::::::::::.........##OOO\n"
    "      OO:::::::::::::..........#OO\n"
    "        OOO:::::::...........OOO\n"
    "           OOOO..........OOOO\n"
    "               OOOOOOOOOO\n";
// the radiation warning sign
const char art_radiation[] =
    "\n"
    "                ########\n"
    "            ################\n"
    "             ##############\n"
    "              ############\n"
    "               ##########\n"
    "                 ######\n"
    "\n"
    "                  @@@@\n"
    "    ############ @@@@@@ ############\n"
    "    ############  @@@@  ############\n"
    "    ##############    ##############\n"
    "     ############      ############\n"
    "      #########          #########\n"
    "       #######            #######\n"
    "         ####              ####\n"
    "           #                #\n"
    "\n"
    "  ~ CAUTION: SAMPLE MAY GLOW ~\n";
// a nucleus and three electron orbits
const char art_atom[] =
    "\n"
    "\n"
    "                  .-'''-.\n"
    "                 /       \\\n"
    "       .-'''''''/-._   _.-\\'''''''-.\n"
    "      /        /    '-'    \\        \\\n"
    "     |        |    .---.    |        |\n"
    "     |     .--|---( o o )---|--.     |\n"
    "      \\   /   |    '---'    |   \\   /\n"
    "       '-|-.   \\    / \\    /  .-|-'\n"
    "         |  '-._\\  /   \\  /_.-' |\n"
    "          \\      '/.___.\\'     /\n"
    "           '.    /       \\   .'\n"
    "             '-./         \\.-'\n"
    "                 '-.___.-'\n"
    "\n";
// a heart
const char art_heart[] =
    "\n"
    "\n"
    "\n"
    "        .-''''-.        .-''''-.\n"
    "      .'        '.    .'        '.\n"
    "     /            \\  /            \\\n"
    "    |              \\/              |\n"
    "    |                              |\n"
    "    |                              |\n"
    "     \\                            /\n"
    "      \\                          /\n"
    "       '.                      .'\n"
    "         '.                  .'\n"
    "           '.              .'\n"
    "             '.          .'\n"
    "               '.      .'\n"
    "                 '.  .'\n"
    "                   \\/\n"
    "\n";
// a burner's flame
const char art_fire[] =
    "\n"
    "\n"
    "                    (\n"
    "                   ) )\n"
    "               (  ( (   )\n"
    "              ) )  ) ) ( (\n"
    "             ( (  ( (   ) )\n"
    "            ) ) ) ) )  ( ( (\n"
    "           ( ( ( ( (  ) ) ) )\n"
    "            \\ \\ ) ) )( ( / /\n"
    "             \\ '.( ( ) ).' /\n"
    "              '-.________.-'\n"
    "                 |      |\n"
    "                 |      |\n"
    "                 |  ()  |\n"
    "              ___|______|___\n"
    "             |______________|\n"
    "\n";
// a ticked box
const char art_checkmark[] =
    "\n"
    "     +------------------------------+\n"
    "     |                              |\n"
    "     |                         //   |\n"
    "     |                        //    |\n"
    "     |                       //     |\n"
    "     |                      //      |\n"
    "     |    \\\\               //       |\n"
    "     |     \\\\             //        |\n"
    "     |      \\\\           //         |\n"
    "     |       \\\\         //          |\n"
    "     |        \\\\       //           |\n"
    "     |         \\\\     //            |\n"
    "     |          \\\\   //             |\n"
    "     |           \\\\ //              |\n"
    "     |            \\V/               |\n"
    "     |                              |\n"
    "     +------------------------------+\n"
    "            ALL  CHECKS  PASSED\n";
// a bang
const char art_explosion[] =
    "\n"
    "                    .\n"
    "           .        |        .\n"
    "            \\   .   |   .   /\n"
    "         '.  \\   \\  |  /   /  .'\n"
    "           '. \\   \\ | /   / .'\n"
    "     -._     '.\\ . \\|/ . /.'     _.-\n"
    "        '-._   '. *****  .'  _.-'\n"
    "    ---------- ******* ----------\n"
    "        _.-'   .' ***** '.   '-._\n"
    "     -'      .'/ . /|\\ . \\'.      '-\n"
    "           .' /   / | \\   \\ '.\n"
    "         .'  /   /  |  \\   \\  '.\n"
    "            /   '   |   '   \\\n"
    "           '        |        '\n"
    "                    '\n"
    "            *  K A - P O W  *\n"
    "\n";
// a dark flat-topped mesa at sunrise, desert in front
const char art_black_mesa[] =
    "\n"
    "                                  .-.\n"
    "                                 (   )\n"
    "                                  '-'\n"
    "\n"
    "           ________________\n"
    "          /################\\\n"
    "         /##################\\\n"
    "        /####################\\__\n"
    "       /#########################\\\n"
    "   ___/###########################\\___\n"
    "  /###################################\\\n"
    " /#####################################\\\n"
    "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n"
    "      _       .         _        .\n"
    "     | | _        .    | |  _\n"
    "   _ | || |   .       _| | | |    .\n"
    "  | || |/      ~~~~  |_  |_| |\n"
    "  |_  _|   .          |  |_  |  .\n"
    "    ||          .        |\n";
// a two-tier celebration cake with candles
const char art_cake[] =
    "\n"
    "\n"
    "                 ,   ,   ,\n"
    "                 |   |   |\n"
    "                 |   |   |\n"
    "            .----|---|---|----.\n"
    "           (~~~~~~~~~~~~~~~~~~~)\n"
    "           |   *    *    *     |\n"
    "           |___________________|\n"
    "         .-'                   '-.\n"
    "        (~~~~~~~~~~~~~~~~~~~~~~~~~)\n"
    "        |   ~    ~    ~    ~    ~ |\n"
    "        |  ~   ~    ~    ~    ~   |\n"
    "        |_________________________|\n"
    "      ===============================\n"
    "            HAPPY  RESULTS  DAY\n"
    "\n";
// the lab's overseer computer, waving its antenna
const char art_glados[] =
    "\n"
    "                   |\n"
    "                  (*)\n"
    "            ______|______\n"
    "           /             \\\n"
    "          |  .---.  .---. |\n"
    "          | (  O  )(  O  )|\n"
    "          |  '---'  '---' |\n"
    "          |      ____     |\n"
    "          |     \\____/    |\n"
    "           \\_____________/\n"
    "              |       |\n"
    "         _____|_______|_____\n"
    "        |  ===   ===   ===  |\n"
    "        | [::] [::] [::] [] |\n"
    "        |  ===   ===   ===  |\n"
    "        |___________________|\n"
    "           THE  OVERSEER\n"
    "\n";
// ---- Melody -----------------------------------------------------------------
// One bar a line (split where long); the comment gives the index of the bar's first record, the
// number the lyric and frame tables refer to as beat_index.
const note_t still_alive_notes[] = {
    {D5, N8},       {B4, N8},       {G4, N8},       {B4, N8},       {D5, N4},    {G5, N4},    // 0: intro 1
    {Fs5, N8},      {E5, N8},       {D5, N8},       {E5, N8},       {Fs5, N4D},  {REST, N8},  // 6: intro 2
    {E5, N8},       {C5, N8},       {A4, N8},       {C5, N8},       {E5, N4},    {A5, N4},    // 12: intro 3
    {G5, N8},       {Fs5, N8},      {E5, N8},       {Fs5, N8},      {D5, N2},                 // 18: intro 4
    {B4, N8 - GAP}, {REST, GAP},    {B4, N8},       {D5, N8},       {B4, N8},    {G4, N4},
    {A4, N4},                                                                    // 23: verse 1 1
    {B4, N4},       {G4, N8},       {E4, N8},       {G4, N4},       {REST, N4},  // 30: verse 1 2
    {C5, N8 - GAP}, {REST, GAP},    {C5, N8},       {E5, N8},       {C5, N8},    {A4, N4},
    {B4, N4},                                                                    // 35: verse 1 3
    {C5, N4},       {A4, N8},       {Fs4, N8},      {A4, N4},       {REST, N4},  // 42: verse 1 4
    {B4, N8 - GAP}, {REST, GAP},    {B4, N8},       {D5, N8},       {G5, N8},    {Fs5, N4},
    {D5, N4},                                                                               // 47: verse 1 5
    {E5, N4},       {D5, N8},       {B4, N8},       {G4, N4},       {REST, N4},             // 54: verse 1 6
    {A4, N8},       {C5, N8},       {E5, N8},       {A5, N8},       {G5, N4},    {E5, N4},  // 59: verse 1 7
    {Fs5, N4},      {E5, N8},       {D5, N8},       {A4, N4},       {REST, N4},             // 65: verse 1 8
    {E5, N8 - GAP}, {REST, GAP},    {E5, N8 - GAP}, {REST, GAP},    {E5, N8},    {G5, N8},
    {E5, N4},       {C5, N4},                                                    // 70: verse 1 9
    {D5, N4},       {B4, N8},       {G4, N8},       {B4, N4},       {REST, N4},  // 78: verse 1 10
    {C5, N8 - GAP}, {REST, GAP},    {C5, N8 - GAP}, {REST, GAP},    {C5, N8},    {E5, N8},
    {A5, N4},       {G5, N4 - GAP},                                                           // 83: verse 1 11
    {REST, GAP},    {G5, N4},       {E5, N8},       {B4, N8},       {E5, N4},    {REST, N4},  // 92: verse 1 12
    {C5, N8},       {E5, N8},       {G5, N8},       {E5, N8},       {C5, N4},    {E5, N4},    // 97: verse 1 13
    {D5, N4},       {Fs5, N8},      {A5, N8},       {Fs5, N4},      {E5, N4},                 // 103: verse 1 14
    {D5, N4D},      {B4, N8},       {G4, N4},       {B4, N4},                                 // 108: verse 1 15
    {G4, N2D},      {REST, N4},                                                               // 112: verse 1 16
    {G5, N4 - GAP}, {REST, GAP},    {G5, N8},       {Fs5, N8},      {E5, N4},    {D5, N4},    // 114: chorus 1 1
    {Fs5, N4},      {E5, N8},       {D5, N8},       {A4, N4},       {REST, N4},               // 120: chorus 1 2
    {B4, N4 - GAP}, {REST, GAP},    {B4, N8},       {D5, N8},       {G5, N4},    {B5, N4},    // 125: chorus 1 3
    {A5, N4D},      {G5, N8},       {E5, N4},       {REST, N4},                               // 131: chorus 1 4
    {D5, N8 - GAP}, {REST, GAP},    {D5, N8},       {G5, N8 - GAP}, {REST, GAP}, {G5, N8},
    {B5, N4},       {A5, N4},                                                                // 135: chorus 1 5
    {Fs5, N4},      {A5, N8},       {Fs5, N8},      {D5, N4},       {REST, N4},              // 143: chorus 1 6
    {E5, N8},       {G5, N8},       {C6, N8},       {B5, N8},       {A5, N4},    {Fs5, N4},  // 148: chorus 1 7
    {G5, N2D},      {REST, N4},                                                              // 154: chorus 1 8
    {REST, N1},                                                                              // 156: interlude 1
    {REST, N1},                                                                              // 157: interlude 2
    {REST, N1},                                                                              // 158: interlude 3
    {REST, N1},                                                                              // 159: interlude 4
    {B4, N8 - GAP}, {REST, GAP},    {B4, N8},       {D5, N8},       {B4, N8},    {G4, N4},
    {A4, N4},                                                                    // 160: verse 2 1
    {B4, N4},       {G4, N8},       {E4, N8},       {G4, N4},       {REST, N4},  // 167: verse 2 2
    {C5, N8 - GAP}, {REST, GAP},    {C5, N8},       {E5, N8},       {C5, N8},    {A4, N4},
    {B4, N4},                                                                    // 172: verse 2 3
    {C5, N4},       {A4, N8},       {Fs4, N8},      {A4, N4},       {REST, N4},  // 179: verse 2 4
    {B4, N8 - GAP}, {REST, GAP},    {B4, N8},       {D5, N8},       {G5, N8},    {Fs5, N4},
    {D5, N4},                                                                               // 184: verse 2 5
    {E5, N4},       {D5, N8},       {B4, N8},       {G4, N4},       {REST, N4},             // 191: verse 2 6
    {A4, N8},       {C5, N8},       {E5, N8},       {A5, N8},       {G5, N4},    {E5, N4},  // 196: verse 2 7
    {Fs5, N4},      {E5, N8},       {D5, N8},       {A4, N4},       {REST, N4},             // 202: verse 2 8
    {E5, N8 - GAP}, {REST, GAP},    {E5, N8 - GAP}, {REST, GAP},    {E5, N8},    {G5, N8},
    {E5, N4},       {C5, N4},                                                    // 207: verse 2 9
    {D5, N4},       {B4, N8},       {G4, N8},       {B4, N4},       {REST, N4},  // 215: verse 2 10
    {C5, N8 - GAP}, {REST, GAP},    {C5, N8 - GAP}, {REST, GAP},    {C5, N8},    {E5, N8},
    {A5, N4},       {G5, N4 - GAP},                                                           // 220: verse 2 11
    {REST, GAP},    {G5, N4},       {E5, N8},       {B4, N8},       {E5, N4},    {REST, N4},  // 229: verse 2 12
    {C5, N8},       {E5, N8},       {G5, N8},       {C6, N8},       {B5, N4},    {A5, N4 - GAP},
    {REST, GAP},                                                                            // 234: verse 2 13
    {A5, N4},       {Fs5, N8},      {D5, N8},       {Fs5, N4},      {A5, N4},               // 241: verse 2 14
    {G5, N4D},      {D5, N8},       {B4, N4},       {D5, N4},                               // 246: verse 2 15
    {G4, N2D},      {REST, N4},                                                             // 250: verse 2 16
    {G5, N4 - GAP}, {REST, GAP},    {G5, N8},       {Fs5, N8},      {E5, N4},    {D5, N4},  // 252: chorus 2 1
    {Fs5, N4},      {E5, N8},       {D5, N8},       {A4, N4},       {REST, N4},             // 258: chorus 2 2
    {B4, N4 - GAP}, {REST, GAP},    {B4, N8},       {D5, N8},       {G5, N4},    {B5, N4},  // 263: chorus 2 3
    {A5, N4D},      {G5, N8},       {E5, N4},       {REST, N4},                             // 269: chorus 2 4
    {D5, N8 - GAP}, {REST, GAP},    {D5, N8},       {G5, N8 - GAP}, {REST, GAP}, {G5, N8},
    {B5, N4},       {A5, N4},                                                                // 273: chorus 2 5
    {Fs5, N4},      {A5, N8},       {Fs5, N8},      {D5, N4},       {REST, N4},              // 281: chorus 2 6
    {E5, N8},       {G5, N8},       {C6, N8},       {B5, N8},       {A5, N4},    {Fs5, N4},  // 286: chorus 2 7
    {G5, N2D},      {REST, N4},                                                              // 292: chorus 2 8
    {E5, N8},       {Fs5, N8},      {G5, N8},       {E5, N8},       {B4, N2},                // 294: bridge 1
    {C5, N8},       {D5, N8},       {E5, N8},       {C5, N8},       {G4, N2},                // 299: bridge 2
    {D5, N8},       {E5, N8},       {D5, N8},       {B4, N8},       {G4, N4},    {B4, N4},   // 304: bridge 3
    {A4, N2D},      {REST, N4},                                                              // 310: bridge 4
    {E5, N8},       {Fs5, N8},      {G5, N8},       {B5, N8},       {A5, N4},    {G5, N4},   // 312: bridge 5
    {E5, N8},       {G5, N8},       {C6, N8},       {G5, N8},       {E5, N2},                // 318: bridge 6
    {Cs5, N8},      {E5, N8},       {A5, N8},       {E5, N8},       {Cs5, N4},   {E5, N4},   // 323: bridge 7
    {Fs5, N4},      {A5, N4},       {D6, N2},                                                // 329: bridge 8
    {G5, N4 - GAP}, {REST, GAP},    {G5, N8},       {Fs5, N8},      {E5, N4},    {D5, N4},   // 332: final chorus 1
    {Fs5, N4},      {E5, N8},       {D5, N8},       {A4, N4},       {REST, N4},              // 338: final chorus 2
    {B4, N4 - GAP}, {REST, GAP},    {B4, N8},       {D5, N8},       {G5, N4},    {B5, N4},   // 343: final chorus 3
    {A5, N4D},      {G5, N8},       {E5, N4},       {REST, N4},                              // 349: final chorus 4
    {D5, N8 - GAP}, {REST, GAP},    {D5, N8},       {G5, N8 - GAP}, {REST, GAP}, {G5, N8},
    {B5, N4},       {A5, N4},                                                               // 353: final chorus 5
    {Fs5, N4},      {A5, N8},       {Fs5, N8},      {D5, N4},       {REST, N4},             // 361: final chorus 6
    {E5, N8},       {G5, N8},       {C6, N8},       {B5, N8},       {A5, N4},    {D6, N4},  // 366: final chorus 7
    {B5, N2D},      {REST, N4},                                                             // 372: final chorus 8
    {D5, N8},       {B4, N8},       {G4, N8},       {B4, N8},       {D5, N4},    {G5, N4},  // 374: outro 1
    {Fs5, N8},      {D5, N8},       {A4, N8},       {D5, N8},       {Fs5, N4},   {A5, N4},  // 380: outro 2
    {G5, N4},       {D5, N4},       {B4, N4},       {D5, N4},                               // 386: outro 3
    {G5, N1},                                                                               // 390: outro 4
    {REST, N1},                                                                             // 391: outro 5
    {0, 0},
};

// ---- Bass line --------------------------------------------------------------
// The bass strikes on the beats (on the eighths in the choruses) and holds
// each note until the melody's next note starts, or for half a beat over a
// melody rest, then rests until its next strike. So wherever both voices
// sound they change notes at the same moment. That matters because while
// both sound the player times its passes by a busy wait rather than by
// the tick, and a note that ends in the middle of a wait ends late; a note
// timed from that late pass would push its voice behind the other for the
// rest of the song. Ending together, both are late by the same amount and
// stay in step.
const note_t still_alive_bass[] = {
    {REST, N1},                                                                             // 0: intro 1
    {REST, N1},                                                                             // 1: intro 2
    {REST, N1},                                                                             // 2: intro 3
    {REST, N1},                                                                             // 3: intro 4
    {G2, N8 - GAP}, {REST, N8 + GAP}, {D3, N8},   {REST, N8},     {G3, N4},    {D3, N4},    // 4: verse 1 1
    {E3, N4},       {B3, N8},         {REST, N8}, {E4, N4},       {B3, N8},    {REST, N8},  // 10: verse 1 2
    {C3, N8 - GAP}, {REST, N8 + GAP}, {G3, N8},   {REST, N8},     {C4, N4},    {G3, N4},    // 16: verse 1 3
    {D3, N4},       {A3, N8},         {REST, N8}, {D4, N4},       {A3, N8},    {REST, N8},  // 22: verse 1 4
    {G2, N8 - GAP}, {REST, N8 + GAP}, {D3, N8},   {REST, N8},     {G3, N4},    {D3, N4},    // 28: verse 1 5
    {E3, N4},       {B3, N8},         {REST, N8}, {E4, N4},       {B3, N8},    {REST, N8},  // 34: verse 1 6
    {A2, N8},       {REST, N8},       {E3, N8},   {REST, N8},     {A3, N4},    {E3, N4},    // 40: verse 1 7
    {D3, N4},       {A3, N8},         {REST, N8}, {D4, N4},       {A3, N8},    {REST, N8},  // 46: verse 1 8
    {C3, N8 - GAP}, {REST, N8 + GAP}, {G3, N8},   {REST, N8},     {C4, N4},    {G3, N4},    // 52: verse 1 9
    {G2, N4},       {D3, N8},         {REST, N8}, {G3, N4},       {D3, N8},    {REST, N8},  // 58: verse 1 10
    {A2, N8 - GAP}, {REST, N8 + GAP}, {E3, N8},   {REST, N8},     {A3, N4},    {E3, N4 - GAP},
    {REST, GAP},                                                                            // 64: verse 1 11
    {E3, N4},       {B3, N8},         {REST, N8}, {E4, N4},       {B3, N8},    {REST, N8},  // 71: verse 1 12
    {C3, N8},       {REST, N8},       {G3, N8},   {REST, N8},     {C4, N4},    {G3, N4},    // 77: verse 1 13
    {D3, N4},       {A3, N8},         {REST, N8}, {D4, N4},       {A3, N4},                 // 83: verse 1 14
    {G2, N4D},      {REST, N8},       {G3, N4},   {D3, N4},                                 // 88: verse 1 15
    {G2, N2D},      {D3, N8},         {REST, N8},                                           // 92: verse 1 16
    {G2, N4 - GAP}, {REST, GAP},      {D3, N8},   {G3, N8},       {G2, N4},    {D3, N4},    // 95: chorus 1 1
    {D4, N4},       {A3, N8},         {D4, N8},   {D3, N4},       {A3, N8},    {D4, N8},    // 101: chorus 1 2
    {E3, N4 - GAP}, {REST, GAP},      {B3, N8},   {E4, N8},       {E3, N4},    {B3, N4},    // 107: chorus 1 3
    {C3, N4D},      {C4, N8},         {C3, N4},   {G3, N8},       {C4, N8},                 // 113: chorus 1 4
    {G2, N8 - GAP}, {REST, GAP},      {G3, N8},   {D3, N8 - GAP}, {REST, GAP}, {G3, N8},
    {G2, N4},       {D3, N4},                                                               // 118: chorus 1 5
    {D4, N4},       {A3, N8},         {D4, N8},   {D3, N4},       {A3, N8},    {D4, N8},    // 126: chorus 1 6
    {C3, N8},       {C4, N8},         {G3, N8},   {C4, N8},       {D3, N4},    {A3, N4},    // 132: chorus 1 7
    {G2, N2D},      {D3, N8},         {G3, N8},                                             // 138: chorus 1 8
    {G2, N4},       {B2, N4},         {D3, N4},   {B2, N4},                                 // 141: interlude 1
    {D3, N4},       {Fs3, N4},        {A3, N4},   {Fs3, N4},                                // 145: interlude 2
    {E3, N4},       {G3, N4},         {B3, N4},   {G3, N4},                                 // 149: interlude 3
    {D3, N4},       {Fs3, N4},        {A3, N4},   {C4, N4},                                 // 153: interlude 4
    {G2, N8 - GAP}, {REST, N8 + GAP}, {D3, N8},   {REST, N8},     {G3, N4},    {D3, N4},    // 157: verse 2 1
    {E3, N4},       {B3, N8},         {REST, N8}, {E4, N4},       {B3, N8},    {REST, N8},  // 163: verse 2 2
    {C3, N8 - GAP}, {REST, N8 + GAP}, {G3, N8},   {REST, N8},     {C4, N4},    {G3, N4},    // 169: verse 2 3
    {D3, N4},       {A3, N8},         {REST, N8}, {D4, N4},       {A3, N8},    {REST, N8},  // 175: verse 2 4
    {G2, N8 - GAP}, {REST, N8 + GAP}, {D3, N8},   {REST, N8},     {G3, N4},    {D3, N4},    // 181: verse 2 5
    {E3, N4},       {B3, N8},         {REST, N8}, {E4, N4},       {B3, N8},    {REST, N8},  // 187: verse 2 6
    {A2, N8},       {REST, N8},       {E3, N8},   {REST, N8},     {A3, N4},    {E3, N4},    // 193: verse 2 7
    {D3, N4},       {A3, N8},         {REST, N8}, {D4, N4},       {A3, N8},    {REST, N8},  // 199: verse 2 8
    {C3, N8 - GAP}, {REST, N8 + GAP}, {G3, N8},   {REST, N8},     {C4, N4},    {G3, N4},    // 205: verse 2 9
    {G2, N4},       {D3, N8},         {REST, N8}, {G3, N4},       {D3, N8},    {REST, N8},  // 211: verse 2 10
    {A2, N8 - GAP}, {REST, N8 + GAP}, {E3, N8},   {REST, N8},     {A3, N4},    {E3, N4 - GAP},
    {REST, GAP},                                                                            // 217: verse 2 11
    {E3, N4},       {B3, N8},         {REST, N8}, {E4, N4},       {B3, N8},    {REST, N8},  // 224: verse 2 12
    {C3, N8},       {REST, N8},       {G3, N8},   {REST, N8},     {C4, N4},    {G3, N4 - GAP},
    {REST, GAP},                                                                          // 230: verse 2 13
    {D3, N4},       {A3, N8},         {REST, N8}, {D4, N4},       {A3, N4},               // 237: verse 2 14
    {G2, N4D},      {REST, N8},       {G3, N4},   {D3, N4},                               // 242: verse 2 15
    {G2, N2D},      {D3, N8},         {REST, N8},                                         // 246: verse 2 16
    {G2, N4 - GAP}, {REST, GAP},      {D3, N8},   {G3, N8},       {G2, N4},    {D3, N4},  // 249: chorus 2 1
    {D4, N4},       {A3, N8},         {D4, N8},   {D3, N4},       {A3, N8},    {D4, N8},  // 255: chorus 2 2
    {E3, N4 - GAP}, {REST, GAP},      {B3, N8},   {E4, N8},       {E3, N4},    {B3, N4},  // 261: chorus 2 3
    {C3, N4D},      {C4, N8},         {C3, N4},   {G3, N8},       {C4, N8},               // 267: chorus 2 4
    {G2, N8 - GAP}, {REST, GAP},      {G3, N8},   {D3, N8 - GAP}, {REST, GAP}, {G3, N8},
    {G2, N4},       {D3, N4},                                                             // 272: chorus 2 5
    {D4, N4},       {A3, N8},         {D4, N8},   {D3, N4},       {A3, N8},    {D4, N8},  // 280: chorus 2 6
    {C3, N8},       {C4, N8},         {G3, N8},   {C4, N8},       {D3, N4},    {A3, N4},  // 286: chorus 2 7
    {G2, N2D},      {D3, N8},         {G3, N8},                                           // 292: chorus 2 8
    {E3, N8},       {REST, N8},       {B3, N8},   {REST, N8},     {E4, N2},               // 295: bridge 1
    {C3, N8},       {REST, N8},       {G3, N8},   {REST, N8},     {C4, N2},               // 300: bridge 2
    {G2, N8},       {REST, N8},       {D3, N8},   {REST, N8},     {G3, N4},    {D3, N4},  // 305: bridge 3
    {D4, N2D},      {A3, N8},         {REST, N8},                                         // 311: bridge 4
    {E3, N8},       {REST, N8},       {B3, N8},   {REST, N8},     {E4, N4},    {B3, N4},  // 314: bridge 5
    {C3, N8},       {REST, N8},       {G3, N8},   {REST, N8},     {C4, N2},               // 320: bridge 6
    {A2, N8},       {REST, N8},       {E3, N8},   {REST, N8},     {A3, N4},    {E3, N4},  // 325: bridge 7
    {D3, N4},       {A3, N4},         {D4, N2},                                           // 331: bridge 8
    {G2, N4 - GAP}, {REST, GAP},      {D3, N8},   {G3, N8},       {G2, N4},    {D3, N4},  // 334: final chorus 1
    {D4, N4},       {A3, N8},         {D4, N8},   {D3, N4},       {A3, N8},    {D4, N8},  // 340: final chorus 2
    {E3, N4 - GAP}, {REST, GAP},      {B3, N8},   {E4, N8},       {E3, N4},    {B3, N4},  // 346: final chorus 3
    {C3, N4D},      {C4, N8},         {C3, N4},   {G3, N8},       {C4, N8},               // 352: final chorus 4
    {G2, N8 - GAP}, {REST, GAP},      {G3, N8},   {D3, N8 - GAP}, {REST, GAP}, {G3, N8},
    {G2, N4},       {D3, N4},                                                             // 357: final chorus 5
    {D4, N4},       {A3, N8},         {D4, N8},   {D3, N4},       {A3, N8},    {D4, N8},  // 365: final chorus 6
    {C3, N8},       {C4, N8},         {G3, N8},   {C4, N8},       {D3, N4},    {A3, N4},  // 371: final chorus 7
    {G2, N2D},      {D3, N8},         {G3, N8},                                           // 377: final chorus 8
    {G2, N8},       {REST, N8},       {D3, N8},   {REST, N8},     {G3, N4},    {D3, N4},  // 380: outro 1
    {D4, N8},       {REST, N8},       {A3, N8},   {REST, N8},     {D4, N4},    {A3, N4},  // 386: outro 2
    {G2, N4},       {D3, N4},         {G3, N4},   {D3, N4},                               // 392: outro 3
    {G2, N1},                                                                             // 396: outro 4
    {REST, N1},                                                                           // 397: outro 5
    {0, 0},
};

// ---- Lyrics -----------------------------------------------------------------
// Typing speeds are set so that each line is out before the next starts.
const lyric_t still_alive_lyrics[] = {
    {0, "TEST LOG 42 - MORNING SESSION\n", 100},        // intro 1
    {12, "Staff present. Coffee: warm.\n", 80},         // intro 3
    {22, "\n", 0},                                      // intro 4
    {23, "We lined the flasks up by height\n", 90},     // verse 1 1
    {35, "and labelled each in tidy print.\n", 90},     // verse 1 3
    {47, "The mixer gave a happy hum,\n", 110},         // verse 1 5
    {59, "the samples took a rosy tint.\n", 100},       // verse 1 7
    {70, "Trial one: the liquid fizzed.\n", 100},       // verse 1 9
    {83, "Trial two: it glowed a bit.\n", 110},         // verse 1 11
    {97, "Trial three: it hummed along,\n", 100},       // verse 1 13
    {108, "so we drew a chart of it.\n", 100},          // verse 1 15
    {113, "\n", 0},                                     // verse 1 16
    {114, "Outcome: ", 0},                              // chorus 1 1
    {117, "positive, confirmed!\n", 120},               // chorus 1 1
    {125, "All the needles point to green.\n", 100},    // chorus 1 3
    {135, "Stamp it, file it, frame it too:\n", 90},    // chorus 1 5
    {148, "finest data ever seen!\n", 120},             // chorus 1 7
    {155, "\n", 0},                                     // chorus 1 8
    {156, "[ recalibrating, please wait ]\n", 100},     // interlude 1
    {158, "[ the kettle is waiting too ]\n", 50},       // interlude 3
    {159, "\n", 0},                                     // interlude 4
    {160, "The oven held a steady heat,\n", 110},       // verse 2 1
    {172, "the timer counted down to none.\n", 100},    // verse 2 3
    {184, "We checked it twice, then again:\n", 90},    // verse 2 5
    {196, "the numbers matched for everyone.\n", 90},   // verse 2 7
    {207, "The robot arm picked up a pen\n", 100},      // verse 2 9
    {220, "and signed the log without a fuss.\n", 90},  // verse 2 11
    {234, "The lamps blinked twice: hello!\n", 100},    // verse 2 13
    {246, "The building seems to like us.\n", 90},      // verse 2 15
    {251, "\n", 0},                                     // verse 2 16
    {252, "Outcome: ", 0},                              // chorus 2 1
    {255, "positive, confirmed!\n", 120},               // chorus 2 1
    {263, "Every dial is reading green.\n", 110},       // chorus 2 3
    {273, "Print it, pin it on the wall:\n", 100},      // chorus 2 5
    {286, "finest data ever seen!\n", 120},             // chorus 2 7
    {293, "\n", 0},                                     // chorus 2 8
    {294, "A spark, a flash, a puff of smoke,\n", 90},  // bridge 1
    {304, "the goggles earned their keep.\n", 100},     // bridge 3
    {312, "We swept the glitter off the bench\n", 90},  // bridge 5
    {323, "and logged: minor. Mop the floor.\n", 0},    // bridge 7
    {330, "\n", 0},                                     // bridge 8
    {331, "\n", 0},                                     // bridge 8
    {332, "Outcome: ", 0},                              // final chorus 1
    {335, "positive, once more!\n", 120},               // final chorus 1
    {343, "Every lamp is glowing green.\n", 110},       // final chorus 3
    {353, "Tell the board and tell the town:\n", 90},   // final chorus 5
    {366, "finest data ever seen!\n", 120},             // final chorus 7
    {373, "\n", 0},                                     // final chorus 8
    {374, "End of report. Lamps off at six.\n", 90},    // outro 1
    {386, "Thank you for testing with us.\n", 50},      // outro 3
    {390, "See you at tomorrow's test!\n", 110},        // outro 4
    {0, nullptr, 0},
};

// ---- Pictures in order ------------------------------------------------------
const art_frame_t still_alive_frames[] = {
    {0, art_empty},         // intro 1
    {6, art_aperture},      // intro 2
    {23, art_atom},         // verse 1 1
    {47, art_radiation},    // verse 1 5
    {70, art_fire},         // verse 1 9
    {97, art_checkmark},    // verse 1 13
    {114, art_heart},       // chorus 1 1
    {135, art_aperture},    // chorus 1 5
    {156, art_black_mesa},  // interlude 1
    {160, art_fire},        // verse 2 1
    {184, art_atom},        // verse 2 5
    {207, art_glados},      // verse 2 9
    {234, art_checkmark},   // verse 2 13
    {252, art_heart},       // chorus 2 1
    {273, art_aperture},    // chorus 2 5
    {294, art_explosion},   // bridge 1
    {312, art_radiation},   // bridge 5
    {332, art_cake},        // final chorus 1
    {353, art_heart},       // final chorus 5
    {374, art_glados},      // outro 1
    {390, art_aperture},    // outro 4
    {0, nullptr},
};
