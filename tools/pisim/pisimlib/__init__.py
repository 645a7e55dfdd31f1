"""pisim, the simulated Raspberry Pi server on the far end of a null-modem cable, by its
parts (tools/pisim/pisim is the program, pisim-ctl works it while it runs):

    common      where pisim lives (HERE: bin/, motd), log(), write_file()
    escapes     the escapes of wire.log, and text of the command line as bytes
    terminals   the console's login settings, raw and non-blocking terminals
    directory   DIR and DIR/state as a run sets them up
    stick       the USB stick plugged or pulled, with its mount
    shells      prompts, the bubblewrap sandbox of bash/dash/busybox, start and kill
    faults      flips, the stall's watch, one-off byte faults at an offset
    relay       the paced cable (Direction), wire.tx/wire.rx/wire.log, the byte counts
    control     DIR/pisim.sock: the server side and the asking side
    simulator   the run: the relay loop, line down and up, respawn, pisim-ctl requests
    cli         the command line and main()
"""
