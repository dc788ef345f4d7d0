interface ImportMetaEnv {
  readonly KS_RELEASE: boolean;
}
