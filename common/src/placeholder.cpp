// Keeps the library non-empty until its first compiled helper lands.
