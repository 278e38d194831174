module fr.talvio {
    requires java.desktop;
}
